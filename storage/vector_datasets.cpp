// The one-dimensional datasets of both formats, written and read whole.
#include "storage/vector_datasets.h"

#include <algorithm>
#include <stdexcept>

#include "storage/dataset_sizes.h"
#include "storage/hdf5_strings.h"
#include "storage/reading/dataset_reader.h"

namespace veltrix {

std::vector<std::int32_t> read_int32_vector(const H5::DataSet& dataset) {
    return read_all_values<std::int32_t>(dataset, H5::PredType::NATIVE_INT32);
}

// Reads both string layouts: variable-length strings arrive as HDF5-allocated char pointers, while
// fixed-length ones arrive as one block of count × width bytes.
std::vector<std::string> read_string_dataset(const H5::DataSet& dataset) {
    if (dataset.getTypeClass() != H5T_STRING) {
        throw std::runtime_error("expected a string dataset");
    }
    const H5::StrType type = dataset.getStrType();
    const std::uint64_t count = element_count(dataset.getSpace());
    std::vector<std::string> out;
    // An empty dataset returns an empty vector without reading anything.
    if (count == 0) {
        return out;
    }
    out.reserve(count);
    if (type.isVariableStr()) {
        std::vector<char*> raw(count, nullptr);
        read_every_element(dataset, type, raw.data());
        std::vector<hdf5_string> owned;  // releases every string on every path
        owned.reserve(count);
        for (char* p : raw) {
            owned.emplace_back(p);
        }
        for (const hdf5_string& s : owned) {
            // A null pointer from HDF5 becomes an empty string rather than being dereferenced.
            out.emplace_back(s ? s.get() : "");
        }
        return out;
    }
    const std::size_t width = type.getSize();
    // Element i starts at byte i × width: for example, 3 strings of width 4 need 12 bytes, and the
    // third starts at byte 8.
    std::vector<char> bytes(checked_product(count, width));
    read_every_element(dataset, type, bytes.data());
    // Each element is trimmed by unpadded according to the dataset's stored padding kind.
    const H5T_str_t padding = type.getStrpad();
    for (std::uint64_t i = 0; i < count; ++i) {
        out.push_back(unpadded(bytes.data() + i * width, width, padding));
    }
    return out;
}

void write_string_dataset(const H5::Group& location, const std::string& name,
                          const std::vector<std::string>& strings) {
    // Width starts at 1 because an HDF5 fixed-length string type cannot have size 0; for {"ab",
    // "wxyz"} it ends at 4.
    std::size_t width = 1;
    for (const std::string& s : strings) {
        width = std::max(width, s.size());
    }
    const hsize_t dims[1] = {strings.size()};
    const H5::StrType type(H5::PredType::C_S1, width);
    H5::DSetCreatPropList properties;
    // An empty list gets the default contiguous layout and no write, since a chunk dimension must
    // be at least 1.
    if (!strings.empty()) {
        const hsize_t chunk[1] = {1};
        properties.setChunk(1, chunk);
        properties.setDeflate(3);
    }
    H5::DataSet dataset = location.createDataSet(name, type, H5::DataSpace(1, dims), properties);
    if (!strings.empty()) {
        // The buffer is zeroed so that each shorter string is followed by zero bytes up to the
        // width.
        std::vector<char> bytes(checked_product(strings.size(), width), '\0');
        for (std::size_t i = 0; i < strings.size(); ++i) {
            std::copy(strings[i].begin(), strings[i].end(), bytes.begin() + i * width);
        }
        dataset.write(bytes.data(), type);
    }
    dataset.close();
}

template <typename T>
void write_vector_dataset(const H5::Group& location, const std::string& name,
                          const H5::PredType& type, const std::vector<T>& values) {
    const hsize_t dims[1] = {values.size()};
    H5::DSetCreatPropList properties;
    if (!values.empty()) {
        // With 100000 values, the chunk is 65536 values, so the dataset spans two chunks.
        const hsize_t chunk[1] = {std::min<hsize_t>(values.size(), 65536)};
        properties.setChunk(1, chunk);
        properties.setDeflate(3);
    }
    H5::DataSet dataset = location.createDataSet(name, type, H5::DataSpace(1, dims), properties);
    if (!values.empty()) {
        dataset.write(values.data(), type);
    }
    dataset.close();
}

// The template is defined only here, so only these two element types can be used from other files.
template void write_vector_dataset<std::int8_t>(const H5::Group&, const std::string&,
                                                const H5::PredType&, const std::vector<std::int8_t>&);
template void write_vector_dataset<std::int32_t>(const H5::Group&, const std::string&,
                                                 const H5::PredType&, const std::vector<std::int32_t>&);

}  // namespace veltrix
