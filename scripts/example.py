"""End-to-end example of the _veltrix module."""

import _veltrix


def main() -> None:
    print(_veltrix.__doc__)
    for name in ("preprocessing", "utils", "io"):
        sub = getattr(_veltrix, name)
        print(f"  {sub.__name__}: {sub.__doc__.splitlines()[0]}")


if __name__ == "__main__":
    main()
