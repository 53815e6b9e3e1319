// Datasets that HDF5 reads itself, after the module checked what it can.
#include "storage/reading/hdf5_reads.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "signal/default_init_vector.h"
#include "storage/checks/open_object.h"
#include "storage/dataset_sizes.h"
#include "storage/hdf5/global_heap.h"
#include "storage/hdf5/layout_message.h"
#include "storage/hdf5_calls.h"
#include "storage/reading/chunk_reads.h"

namespace veltrix {

namespace {

// Working memory of a read beside its output: the slab of stored values that
// HDF5 reads before the module converts them (one value at least).
constexpr std::uint64_t staging_budget_bytes = std::uint64_t{16} << 20;

// A filter of a dataset's pipeline: its code and its name as shown in messages.
struct pipeline_filter {
    H5Z_filter_t id = 0;
    std::string name;
    std::string shown() const { return std::to_string(id) + " (" + name + ")"; }
};

// The filters of the pipeline, in their order.
std::vector<pipeline_filter> pipeline_filters(const H5::DSetCreatPropList& creation) {
    std::vector<pipeline_filter> filters;
    const int count = H5Pget_nfilters(creation.getId());
    for (int i = 0; i < count; ++i) {
        unsigned flags = 0;
        unsigned config = 0;
        std::size_t n_values = 0;
        char name[256] = {};
        const H5Z_filter_t id = H5Pget_filter2(creation.getId(), static_cast<unsigned>(i), &flags, &n_values,
                                               nullptr, sizeof name, name, &config);
        if (id < 0) {
            continue;
        }
        // The name comes from the file: only its printable characters are shown.
        pipeline_filter filter{id, {}};
        for (const char* c = name; *c != '\0' && filter.name.size() < 64; ++c) {
            if (*c >= 0x20 && *c < 0x7f) {
                filter.name += *c;
            }
        }
        if (filter.name.empty()) {
            filter.name = "unnamed";
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// An HDF5 exception naming the first filter of the pipeline that this libhdf5
// cannot undo: HDF5 itself would only say that its read failed.
void check_filters_available(const H5::DataSet& dataset, const H5::DSetCreatPropList& creation) {
    for (const pipeline_filter& filter : pipeline_filters(creation)) {
        if (H5Zfilter_avail(filter.id) <= 0) {
            throw H5::DataSetIException("read_every_element", dataset.getObjName() + " needs filter " +
                                                                  filter.shown() +
                                                                  ", which neither the module nor this libhdf5 "
                                                                  "can undo");
        }
    }
}

// An HDF5 exception for a read by HDF5 that failed in the filters of
// `dataset`: HDF5 itself would only say that its read failed (libhdf5 1.14.5
// cannot undo the scale-offset filter of integers that use every bit of their type).
[[noreturn]] void throw_failed_filters(const H5::DataSet& dataset, const H5::DSetCreatPropList& creation) {
    const std::vector<pipeline_filter> filters = pipeline_filters(creation);
    std::string named;
    for (const pipeline_filter& filter : filters) {
        named += (named.empty() ? "" : ", ") + filter.shown();
    }
    throw H5::DataSetIException("read_every_element", "HDF5 failed to undo filter" +
                                                          std::string(filters.size() > 1 ? "s " : " ") + named +
                                                          " of " + dataset.getObjName());
}

// HDF5 reads the stored values of a dataset that the module does not decode
// in their type with this machine's byte order: straight into `out` when that
// is the memory type, otherwise a slab of at most the staging budget at a time
// (one value at least), which the module converts into its place in `out`. A
// slab spans part of one dimension, one index of each dimension before it and
// all of every dimension after it; where the dataset is chunked it ends on a
// chunk boundary if it can, so that HDF5 decodes each chunk once whatever its
// chunk cache holds.
void read_converted(const H5::DataSet& dataset, const dataset_storage& storage, const H5::DataType& stored_type,
                    const H5::DataType& memory_type, unsigned char* out) {
    const H5::DataType native = in_native_order(stored_type);
    if (native == memory_type) {
        dataset.read(out, memory_type);  // bytes swapped at most
        return;
    }
    const exact_conversion conversion = conversion_between(dataset, native, memory_type);
    H5::DataSpace space = dataset.getSpace();
    const std::uint64_t n = element_count(space);
    const int rank = space.getSimpleExtentNdims();
    if (n == 0) {
        return;
    }
    const std::uint64_t budget = std::max<std::uint64_t>(1, staging_budget_bytes / conversion.stored_size());
    auto convert = [&](const unsigned char* staging, std::uint64_t values) {
        const refusal why = conversion.convert(staging, values, out);
        if (why != refusal::none) {
            throw_unheld_value(dataset, "", why, memory_type);
        }
        out += values * conversion.memory_size();
    };
    if (rank == 0) {  // a scalar
        default_init_vector<unsigned char> staging(conversion.stored_size());
        dataset.read(staging.data(), native);
        convert(staging.data(), 1);
        return;
    }
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    space.getSimpleExtentDims(dims.data());
    std::size_t d = dims.size() - 1;  // the dimension that the slabs span part of
    std::uint64_t inner = 1;          // values of one index of dimension d
    while (d > 0 && dims[d] <= budget / inner) {
        inner *= dims[d];
        --d;
    }
    std::uint64_t step = std::min<std::uint64_t>(dims[d], std::max<std::uint64_t>(1, budget / inner));
    if (storage.layout == H5D_CHUNKED) {
        std::vector<hsize_t> chunk(dims.size());
        if (storage.creation.getChunk(rank, chunk.data()) == rank && chunk[d] != 0 && chunk[d] <= step) {
            step -= step % chunk[d];
        }
    }
    default_init_vector<unsigned char> staging(checked_product(step * inner, conversion.stored_size()));
    std::vector<hsize_t> start(dims.size(), 0);
    std::vector<hsize_t> count(dims);
    std::fill(count.begin(), count.begin() + static_cast<std::ptrdiff_t>(d), 1);
    for (;;) {
        for (start[d] = 0; start[d] < dims[d]; start[d] += step) {
            count[d] = std::min<std::uint64_t>(step, dims[d] - start[d]);
            const hsize_t values = count[d] * inner;
            space.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
            dataset.read(staging.data(), native, H5::DataSpace(1, &values), space);
            convert(staging.data(), values);
        }
        // The next index of the dimensions before d, in row order.
        std::size_t k = d;
        while (k > 0 && ++start[k - 1] == dims[k - 1]) {
            start[--k] = 0;
        }
        if (k == 0) {
            return;
        }
    }
}

// Every heap reference of a variable-length string dataset, checked against
// the object it names before HDF5 follows it. The references are read from
// the decoded chunks, the compact data or the contiguous bytes.
void check_string_references(const H5::DataSet& dataset, const dataset_storage& storage, const file_extent& file) {
    const std::uint64_t count = element_count(dataset.getSpace());
    const std::string name = dataset.getObjName();
    const std::optional<structure_reader> reader = structure_reader_of(dataset);
    if (count == 0) {
        return;
    }
    if (!reader) {
        throw H5::DataSetIException("read_every_element", "the strings of " + name + " cannot be checked");
    }
    const std::size_t size = heap_reference_size(*reader);
    std::vector<unsigned char> stored;
    std::string fault;
    std::uint64_t element = 0;
    try {
        if (storage.chunks_decodable()) {
            stored.resize(checked_product(count, size));
            read_chunks(dataset, storage, file, nullptr, nullptr, stored.data());
        } else if (storage.layout == H5D_CONTIGUOUS || storage.layout == H5D_COMPACT) {
            stored_layout layout = read_layout(*reader, object_header_address(dataset));
            if (layout.layout_class == 0) {
                stored = std::move(layout.compact);
            } else if (layout.address != undefined_address) {
                reader->read(layout.address, checked_product(count, size), stored, "its contiguous data");
            }
            if (!stored.empty() && stored.size() < checked_product(count, size)) {
                throw structure_fault("its compact data is cut short");
            }
        } else {
            throw structure_fault("the module does not decode its chunks");
        }
        global_heap heap(*reader);
        for (; element < count && !stored.empty() && fault.empty(); ++element) {
            fault = heap.problem(decode_heap_reference(*reader, stored.data() + element * size)).value_or("");
        }
    } catch (const structure_fault& e) {
        throw H5::DataSetIException("read_every_element", "the strings of " + name + " cannot be checked: " + e.what());
    }
    if (!fault.empty()) {
        throw H5::DataSetIException("read_every_element",
                                    "element " + std::to_string(element - 1) + " of " + name + " " + fault);
    }
}

}  // namespace

void read_through_hdf5(const H5::DataSet& dataset, const dataset_storage& storage, const file_extent& file,
                       const H5::DataType& memory_type, bool converts, unsigned char* out) {
    if (!storage.chunks_decodable()) {
        check_filters_available(dataset, storage.creation);
    }
    if (dataset.getTypeClass() == H5T_STRING && dataset.getStrType().isVariableStr()) {
        check_string_references(dataset, storage, file);
    } else if (storage.chunks_decodable()) {
        read_chunks(dataset, storage, file, nullptr, nullptr, nullptr);
    }
    try {
        if (converts) {
            read_converted(dataset, storage, dataset.getDataType(), memory_type, out);
        } else {
            dataset.read(out, memory_type);
        }
    } catch (const H5::Exception&) {
        const bool filters_failed = hdf5_pipeline_failed();  // before another call clears HDF5's stack
        check_file_extent(dataset);
        if (filters_failed) {
            throw_failed_filters(dataset, storage.creation);
        }
        throw;
    }
}

}  // namespace veltrix
