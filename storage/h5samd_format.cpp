// The .h5samd file: writer, reader and the two-pass converter.
#include "storage/h5samd_format.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <H5Cpp.h>

#include "signal/sample_conversion.h"
#include "storage/checks/file_check.h"
#include "storage/h5sam_format.h"
#include "storage/hdf5_calls.h"
#include "storage/local_objects.h"
#include "storage/path_extension.h"
#include "storage/reading/dataset_reader.h"
#include "storage/reading/file_extent.h"
#include "storage/vector_datasets.h"
#include "storage/writing/deflated_row_writer.h"
#include "storage/writing/file_replacement.h"

namespace veltrix {

namespace {

// The .h5samd rules compare extensions exactly, unlike the .h5sam ones.
bool has_exact_extension(const std::string& path, const char* extension) {
    // This is plain string equality on path_extension's result, with no case folding.
    return path_extension(path) == extension;
}

// Chunk rows of a float matrix: whole rows, at most 1 MiB unless one row is larger.
hsize_t float_chunk_rows(std::uint64_t rows, std::uint64_t cols) {
    // An empty matrix still gets a one-row chunk, because HDF5 chunk dimensions must be positive.
    if (rows == 0 || cols == 0) {
        return 1;
    }
    // 1048576 / 4 = 262144 floats fill 1 MiB, so a wider row takes one chunk by itself.
    if (cols > 1048576 / 4) {
        return 1;
    }
    // For example, 1000 columns give 1048576 / 4000 = 262 rows per chunk, or fewer if the matrix
    // has fewer rows.
    return std::min<std::uint64_t>(rows, 1048576 / (4 * cols));
}

// This uses the same chunk rows as create_float_matrix, so the row writer's blocks line up with
// the dataset's chunks.
row_chunk_layout float_matrix_layout(std::uint64_t rows, std::uint64_t cols) {
    return row_chunk_layout{rows, float_chunk_rows(rows, cols), cols * sizeof(float)};
}

// Each chunk spans full rows across all columns and is compressed with deflate at level 3. The
// whole rows×cols extent is fixed at creation.
H5::DataSet create_float_matrix(const H5::Group& file, const std::string& name, std::uint64_t rows,
                                std::uint64_t cols, const H5::PredType& type) {
    const hsize_t dims[2] = {rows, cols};
    const hsize_t chunk[2] = {float_chunk_rows(rows, cols), cols};
    H5::DSetCreatPropList properties;
    properties.setChunk(2, chunk);
    properties.setDeflate(3);
    return file.createDataSet(name, type, H5::DataSpace(2, dims), properties);
}

void write_float_matrix(const H5::Group& file, const std::string& name, const array2d<float>& matrix,
                        const H5::PredType& type) {
    H5::DataSet dataset = create_float_matrix(file, name, matrix.rows, matrix.cols, type);
    // An empty matrix still leaves a zero-sized dataset in the file; only the row write is
    // skipped.
    if (matrix.rows != 0 && matrix.cols != 0) {
        write_deflated_rows(dataset, float_matrix_layout(matrix.rows, matrix.cols), matrix.data(), 0, matrix.rows);
    }
    dataset.close();
}

// Any rank other than 2 is rejected before the dimensions are read into the two-element array.
array2d<float> read_float_matrix(const H5::DataSet& dataset, const H5::PredType& type) {
    const H5::DataSpace space = dataset.getSpace();
    if (space.getSimpleExtentNdims() != 2) {
        throw std::runtime_error("expected a 2-D dataset");
    }
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    return read_row_matrix<float>(dataset, type, dims[0], dims[1]);
}

// A 1-D contiguous dataset, written only when it has values.
template <typename T>
void write_contiguous_vector(const H5::Group& file, const char* name, const H5::PredType& type,
                             const std::vector<T>& values) {
    // The dataset is created without a property list, so it is contiguous and uncompressed, and it
    // exists even with length 0.
    const hsize_t dims[1] = {values.size()};
    H5::DataSet dataset = file.createDataSet(name, type, H5::DataSpace(1, dims));
    if (!values.empty()) {
        dataset.write(values.data(), type);
    }
    dataset.close();
}

// Each pair becomes one row of an n×2 int32 matrix. For example, {(3,5),(4,6)} is stored as
// 3,5,4,6.
void write_cube_shapes(const H5::Group& file, const std::vector<std::pair<std::int32_t, std::int32_t>>& shapes) {
    const hsize_t dims[2] = {shapes.size(), 2};
    H5::DataSet dataset = file.createDataSet("cube_shapes", H5::PredType::NATIVE_INT32, H5::DataSpace(2, dims));
    if (!shapes.empty()) {
        std::vector<std::int32_t> flat;
        flat.reserve(2 * shapes.size());
        for (const auto& [nlines, cols] : shapes) {
            flat.push_back(nlines);
            flat.push_back(cols);
        }
        dataset.write(flat.data(), H5::PredType::NATIVE_INT32);
    }
    dataset.close();
}

void write_unsupervised_flag(const H5::Group& file, bool flag) {
    H5::DataSet dataset = file.createDataSet("unsupervised", H5::PredType::NATIVE_UINT8, H5::DataSpace(H5S_SCALAR));
    const std::uint8_t value = flag ? 1 : 0;
    dataset.write(&value, H5::PredType::NATIVE_UINT8);
    dataset.close();
}

// The datasets after "X" that the writer and the converter share.
void write_dataset_metadata(const H5::Group& file, const std::vector<std::int8_t>& label_values,
                            const std::vector<std::string>& label_names,
                            const std::vector<std::pair<std::int32_t, std::int32_t>>& shapes,
                            const std::vector<double>& resolutions, const std::vector<std::int32_t>& scanlens,
                            bool unsupervised) {
    // Labels are written as int8 and names as a string dataset, in this order, by both callers.
    write_vector_dataset(file, "labels", H5::PredType::NATIVE_INT8, label_values);
    write_string_dataset(file, "label_names", label_names);
    write_cube_shapes(file, shapes);
    write_contiguous_vector(file, "cube_resolutions", H5::PredType::NATIVE_DOUBLE, resolutions);
    write_contiguous_vector(file, "scanlens", H5::PredType::NATIVE_INT32, scanlens);
    write_unsupervised_flag(file, unsupervised);
}

// What the reader gathers while the file is open; the dataset is built from it at the end.
struct h5samd_contents {
    array2d<float> X;
    std::optional<sam_labels> labels;
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<std::int32_t> scanlens;
    bool unsupervised = false;
    std::optional<array2d<float>> Z;
    std::optional<array2d<float>> V;
};

// Every dataset is optional, and a missing one keeps its default. "unsupervised" is read before
// the labels because its value decides whether the labels are kept.
h5samd_contents read_contents(const H5::H5File& file) {
    h5samd_contents c;
    if (has_link(file, "X")) {
        c.X = read_float_matrix(open_local_dataset(file, "X"), H5::PredType::NATIVE_FLOAT);
    }
    if (has_link(file, "unsupervised")) {
        const H5::DataSet flag = open_local_dataset(file, "unsupervised");
        // Both a scalar and a one-element array pass, because each holds exactly one value.
        if (element_count(flag.getSpace()) != 1) {
            throw std::runtime_error("'unsupervised' dataset must hold one value");
        }
        check_dataset_is_sound(flag);
        std::uint8_t value = 0;
        read_every_element(flag, H5::PredType::NATIVE_UINT8, &value);
        c.unsupervised = value != 0;
    }
    std::vector<std::int8_t> label_values;
    if (has_link(file, "labels")) {
        label_values = read_all_values<std::int8_t>(open_local_dataset(file, "labels"), H5::PredType::NATIVE_INT8);
    }
    std::vector<std::string> label_names;
    if (has_link(file, "label_names")) {
        label_names = read_string_dataset(open_local_dataset(file, "label_names"));
    }
    // An unsupervised file drops any stored labels, and empty labels also leave `labels` unset.
    if (!label_values.empty() && !c.unsupervised) {
        c.labels = sam_labels(std::move(label_values), std::move(label_names));
    }
    if (has_link(file, "cube_shapes")) {
        const H5::DataSet shapes = open_local_dataset(file, "cube_shapes");
        const H5::DataSpace space = shapes.getSpace();
        if (space.getSimpleExtentNdims() != 2) {
            throw std::runtime_error("'cube_shapes' dataset must be 2-D");
        }
        hsize_t dims[2] = {0, 0};
        space.getSimpleExtentDims(dims);
        // The buffer holds two values per cube: any other width would overrun it.
        if (dims[1] != 2) {
            throw std::runtime_error("'cube_shapes' dataset must have 2 columns");
        }
        check_dataset_is_sound(shapes);
        std::vector<std::int32_t> flat(2 * dims[0]);
        if (!flat.empty()) {
            read_every_element(shapes, H5::PredType::NATIVE_INT32, flat.data());
        }
        // Pairs are rebuilt in the order the writer flattened them: flat[2i] is nlines and
        // flat[2i+1] is the column count.
        for (std::size_t i = 0; i < dims[0]; ++i) {
            c.cube_shapes.emplace_back(flat[2 * i], flat[2 * i + 1]);
        }
    }
    if (has_link(file, "cube_resolutions")) {
        c.cube_resolutions = read_all_values<double>(open_local_dataset(file, "cube_resolutions"), H5::PredType::NATIVE_DOUBLE);
    }
    if (has_link(file, "scanlens")) {
        c.scanlens = read_int32_vector(open_local_dataset(file, "scanlens"));
    } else {
        // Without "scanlens", each cube is given X's padded width. For example, 2 cubes and 1000
        // columns give {1000, 1000}.
        c.scanlens.assign(c.cube_shapes.size(), static_cast<std::int32_t>(c.X.cols));
    }
    if (has_link(file, "Z")) {
        c.Z = read_float_matrix(open_local_dataset(file, "Z"), H5::PredType::NATIVE_FLOAT);
    }
    if (has_link(file, "V")) {
        c.V = read_float_matrix(open_local_dataset(file, "V"), H5::PredType::NATIVE_FLOAT);
    }
    return c;
}

// This is what the first pass keeps for each input, so its samples can be released before the
// second pass.
struct converter_input {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::pair<std::int32_t, std::int32_t> shape;
    double resolution = 0.0;
    sam_labels labels;
};

}  // namespace

// The file is built through file_replacement and committed only after a full write. Any exception
// is passed to replacement.rethrow with the path as context.
void write_h5samd(const sam_dataset& dataset, const std::string& path) {
    check_path_has_no_nul(path);
    if (!has_exact_extension(path, ".h5samd")) {
        throw std::invalid_argument("Path must end with .h5samd");
    }
    file_replacement replacement;
    try {
        H5open();
        H5::H5File file = replacement.create(path);
        write_float_matrix(file, "X", dataset.X, H5::PredType::NATIVE_FLOAT);
        const std::vector<std::int8_t> label_values =
            dataset.labels ? dataset.labels->labels : std::vector<std::int8_t>(dataset.X.rows, -1);
        // This named empty vector gives the conditional below an lvalue in both branches, so the
        // reference passed stays valid.
        const std::vector<std::string> no_names;
        write_dataset_metadata(file, label_values, dataset.labels ? dataset.labels->label_names : no_names,
                               dataset.cube_shapes, dataset.cube_resolutions, dataset.scanlens,
                               dataset.unsupervised);
        if (dataset.Z) {
            write_float_matrix(file, "Z", *dataset.Z, H5::PredType::NATIVE_FLOAT);
        }
        if (dataset.V) {
            write_float_matrix(file, "V", *dataset.V, H5::PredType::NATIVE_FLOAT);
        }
        // The file is closed before commit, so every dataset is written out first.
        file.close();
        replacement.commit();
    } catch (...) {
        replacement.rethrow("write_h5samd(" + path + ")");
    }
}

// Only HDF5 exceptions are converted to runtime_error; the runtime_error throws in read_contents
// pass through unchanged.
sam_dataset read_h5samd(const std::string& path) {
    check_path_has_no_nul(path);
    if (!has_exact_extension(path, ".h5samd")) {
        throw std::invalid_argument("Path must end with .h5samd");
    }
    h5samd_contents c;
    try {
        H5open();
        check_file_before_open(path, {"X", "unsupervised", "labels", "label_names", "cube_shapes", "cube_resolutions",
                                      "scanlens", "Z", "V"});
        const H5::H5File file(path, H5F_ACC_RDONLY);
        // The whole file is read inside the try block, and the contents are moved into the dataset
        // afterwards.
        c = read_reporting_cut(file, [&] { return read_contents(file); });
    } catch (const H5::Exception&) {
        rethrow_as_runtime_error("read_h5samd(" + path + ")");
    }
    sam_dataset d;
    d.X = std::move(c.X);
    d.labels = std::move(c.labels);
    d.cube_shapes = std::move(c.cube_shapes);
    d.cube_resolutions = std::move(c.cube_resolutions);
    d.scanlens = std::move(c.scanlens);
    d.unsupervised = c.unsupervised;
    d.Z = std::move(c.Z);
    d.V = std::move(c.V);
    // The training indices cover every row in order: 3 rows give 0, 1, 2.
    d.train_indices.resize(d.X.rows);
    for (std::uint64_t i = 0; i < d.X.rows; ++i) {
        d.train_indices[i] = static_cast<std::int64_t>(i);
    }
    return d;
}

void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             float pad_value, std::optional<bool> unsupervised) {
    check_path_has_no_nul(output_path);
    for (const std::string& input : input_paths) {
        check_path_has_no_nul(input);
    }
    if (!has_exact_extension(output_path, ".h5samd")) {
        throw std::invalid_argument("Output path must end with .h5samd");
    }
    // Path and extension checks all run before any input is read.
    if (input_paths.empty()) {
        throw std::invalid_argument("At least one input path is required.");
    }
    for (const std::string& input : input_paths) {
        if (!has_exact_extension(input, ".h5sam")) {
            throw std::invalid_argument("Input path must be a .h5sam file: " + input);
        }
    }

    // First pass: sizes and labels; each input's samples are dropped at once.
    std::vector<converter_input> inputs;
    inputs.reserve(input_paths.size());
    std::uint64_t total = 0;
    std::uint64_t maxlen = 0;
    for (const std::string& input : input_paths) {
        h5sam_contents scan = read_h5sam(input);
        converter_input info;
        info.rows = scan.data.rows;
        info.cols = scan.data.cols;
        // The shape comes from the header's nlines and scanspline, not from the data's dimensions,
        // and is narrowed to int32.
        info.shape = {static_cast<std::int32_t>(scan.header.nlines), static_cast<std::int32_t>(scan.header.scanspline)};
        info.resolution = scan.header.resolution;
        info.labels = std::move(scan.labels);
        total += info.rows;
        maxlen = std::max(maxlen, info.cols);
        inputs.push_back(std::move(info));
    }

    std::vector<sam_labels> all_labels;
    all_labels.reserve(inputs.size());
    for (const converter_input& in : inputs) {
        all_labels.push_back(in.labels);
    }
    // A single input's labels are copied; several inputs are merged in input order.
    const sam_labels labels =
        all_labels.size() == 1 ? all_labels.front().copy() : sam_labels::merge_labels(all_labels);
    // An explicit argument decides the flag. Otherwise any unlabeled input makes the output
    // unsupervised.
    const bool flag = unsupervised ? *unsupervised
                                   : std::any_of(inputs.begin(), inputs.end(),
                                                 [](const converter_input& in) { return !in.labels.is_labeled(); });
    // This can only throw when `unsupervised` is explicitly false, because the automatic choice is
    // already true whenever some input is unlabeled.
    if (!flag) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (!inputs[i].labels.is_labeled()) {
                throw std::invalid_argument(unlabeled_cube_message(i));
            }
        }
    }

    std::vector<std::pair<std::int32_t, std::int32_t>> shapes;
    std::vector<double> resolutions;
    std::vector<std::int32_t> scanlens;
    for (const converter_input& in : inputs) {
        shapes.push_back(in.shape);
        resolutions.push_back(in.resolution);
        // Each scan length is the input's own width before padding to maxlen.
        scanlens.push_back(static_cast<std::int32_t>(in.cols));
    }

    file_replacement replacement;
    try {
        H5open();
        H5::H5File file = replacement.create(output_path);
        // X is sized up front as total rows by the widest input, using the first pass's counts.
        H5::DataSet x = create_float_matrix(file, "X", total, maxlen, H5::PredType::NATIVE_FLOAT);

        // Second pass: one input at a time, its rows padded into a bounded
        // buffer of whole chunks that the next input goes on filling.
        deflated_row_stream x_rows(x, float_matrix_layout(total, maxlen));
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const h5sam_contents scan = read_h5sam(input_paths[i]);
            // A changed input would not fit the rows and width counted in the first pass, so the
            // conversion stops.
            if (scan.data.rows != inputs[i].rows || scan.data.cols != inputs[i].cols) {
                throw std::runtime_error("Input changed while converting: " + input_paths[i]);
            }
            const std::uint64_t cols = scan.data.cols;
            for (std::uint64_t done = 0; done < scan.data.rows;) {
                std::uint64_t room = 0;
                // next_rows gives space for `room` rows in the stream's buffer, and n rows of it
                // are filled before advance is called.
                float* out = static_cast<float*>(x_rows.next_rows(room));
                const auto n = static_cast<std::int64_t>(std::min(room, scan.data.rows - done));
                // Input rows are `cols` bytes apart and output rows `maxlen` floats apart. For
                // example, with 800 and 1000, row r starts at in + 800r and out + 1000r.
                const std::int8_t* in = scan.data.data() + done * cols;
#pragma omp parallel for schedule(static) if (n >= 9)
                // Each iteration writes a separate output row, so the rows can be filled in
                // parallel.
                for (std::int64_t r = 0; r < n; ++r) {
                    write_row_padded(in + r * cols, cols, out + r * maxlen, maxlen, pad_value);
                }
                x_rows.advance(static_cast<std::uint64_t>(n));
                done += static_cast<std::uint64_t>(n);
            }
            replacement.throw_if_failed();  // a full disk stops the pass at once
        }
        // The stream is finished after the last input, before the metadata is added and X is
        // closed.
        x_rows.finish();
        // The flag is stored as the computed value, whether it was given or chosen from the
        // inputs' labels.
        write_dataset_metadata(file, labels.labels, labels.label_names, shapes, resolutions, scanlens, flag);
        x.close();
        file.close();
        replacement.commit();
    } catch (...) {
        replacement.rethrow("convert_h5sam_to_h5samd(" + output_path + ")");
    }
}

}  // namespace veltrix
