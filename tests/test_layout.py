"""The README's Layout and the notes in docs/ name what the tree holds: every path they give exists, every
file a Layout entry names lies in that entry's folder, and every folder of sources has an entry."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TOP_FOLDERS = ("signal", "model", "storage", "bindings", "tests", "bench", "scripts", "docs")
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def layout_section():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return text[text.index("\n## Layout\n"):]


LAYOUT_TEXT = layout_section()


def layout_entries():
    """Each entry of the Layout list: its folder and the file names it gives in code spans."""
    entries = re.split(r"^\s*- ", LAYOUT_TEXT, flags=re.M)[1:]
    found = {}
    for entry in entries:
        folder = re.match(r"`([a-z0-9_/]+)/`", entry)
        assert folder, f"a Layout entry that names no folder first: {entry[:60]!r}"
        found[folder.group(1)] = re.findall(r"`([A-Za-z0-9_.]+\.(?:h|cpp|c|py|sh|txt))`", entry)
    return found


LAYOUT = layout_entries()


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: p.name)
def test_named_paths_exist(document):
    paths = re.findall(rf"`((?:{'|'.join(TOP_FOLDERS)})/[A-Za-z0-9_./-]*)`", document.read_text(encoding="utf-8"))
    missing = sorted({p for p in paths if not (ROOT / p).exists()})
    assert not missing, f"{document.name} names paths that do not exist: {missing}"


@pytest.mark.parametrize("folder", sorted(LAYOUT))
def test_layout_files_lie_in_their_folder(folder):
    under = {p.name for p in (ROOT / folder).rglob("*") if p.is_file()}
    missing = sorted(set(LAYOUT[folder]) - under)
    assert not missing, f"the Layout puts {missing} in {folder}/, which does not hold them"


def test_every_source_folder_has_an_entry():
    sources = {"*.h", "*.cpp", "*.c", "*.py", "*.sh", "*.md"}
    folders = {p.parent.relative_to(ROOT).as_posix()
               for pattern in sources for top in TOP_FOLDERS for p in (ROOT / top).rglob(pattern)}
    folders = {f for f in folders if not any(part.startswith((".", "_")) for part in f.split("/"))}
    # A folder is described by an entry of its own or named inside its parent's (tests/cpp/ in tests/).
    named = set(LAYOUT) | set(re.findall(r"`([a-z0-9_/]+)/`", LAYOUT_TEXT))
    assert folders - named == set(), "folders of sources that the Layout does not describe"
    assert set(LAYOUT) - folders == set(), "Layout entries for folders without sources"
