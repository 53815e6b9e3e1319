// Variable-length values' references into HDF5's global heap, checked against
// its collections ("GCOL") as the HDF5 file format lays them out.
#include "storage/hdf5/global_heap.h"

#include <algorithm>
#include <vector>

namespace veltrix {

namespace {

// Bytes of a collection read at a time.
constexpr std::uint64_t collection_window_bytes = std::uint64_t{1} << 20;

std::uint64_t padded_to_8(std::uint64_t n) { return (n + 7) / 8 * 8; }

}  // namespace

heap_reference decode_heap_reference(const structure_reader& file, const unsigned char* p) {
    byte_cursor c(p, heap_reference_size(file), "a heap reference");
    heap_reference r;
    r.length = c.number(4);
    r.collection = file.address(c.take(file.address_size()));
    r.index = c.number(4);
    return r;
}

std::optional<std::string> global_heap::problem(const heap_reference& r) {
    if (r.collection == 0) {
        return std::nullopt;  // no object: a null string
    }
    auto c = collections_.find(r.collection);
    if (c == collections_.end()) {
        c = collections_.emplace(r.collection, read_collection(r.collection)).first;
    }
    if (c->second.problem) {
        return c->second.problem;
    }
    const auto object = c->second.sizes.find(r.index);
    if (r.index == 0 || object == c->second.sizes.end()) {
        return "refers to a heap object that its collection does not hold";
    }
    if (r.length != object->second) {
        return "claims " + std::to_string(r.length) + " bytes of a heap object that holds " +
               std::to_string(object->second);
    }
    return std::nullopt;
}

// A collection: "GCOL", version 1, 3 reserved bytes, its size (all of it);
// then objects, each an index, a reference count, 4 reserved bytes, a size and
// the object's bytes, header and bytes each padded to 8; index 0 is the free
// space, which ends them, or fewer bytes than an object's header are left.
global_heap::collection global_heap::read_collection(std::uint64_t address) const {
    const std::size_t l = file_->length_size();
    const std::uint64_t header = padded_to_8(4 + 1 + 3 + l);
    const std::uint64_t object_header = padded_to_8(2 + 2 + 4 + l);
    collection out;
    std::vector<unsigned char> b;
    if (!file_->within(address, header)) {
        out.problem = "refers to a heap collection outside the file";
        return out;
    }
    file_->read(address, header, b, "a heap collection");
    byte_cursor c(b.data(), b.size(), "a heap collection");
    const unsigned char* signature = c.take(4);
    const std::uint64_t version = c.number(1);
    c.skip(3);
    const std::uint64_t size = file_->length(c.take(l));
    if (!is_signature(signature, "GCOL") || version != 1 || size < header) {
        out.problem = "refers to a damaged heap collection";
        return out;
    }
    if (!file_->within(address, size)) {
        out.problem = "refers to a heap collection that runs past the end of the file";
        return out;
    }
    std::uint64_t first = 0;  // of the window in b, from the collection's start
    b.clear();
    for (std::uint64_t at = header; size - at >= object_header;) {
        if (at < first || at + object_header > first + b.size()) {
            first = at;
            file_->read(address + at, std::min(size - at, std::max(object_header, collection_window_bytes)), b,
                        "a heap collection");
        }
        byte_cursor object(b.data() + (at - first), object_header, "a heap collection");
        const std::uint64_t index = object.number(2);
        object.skip(2 + 4);  // its reference count, reserved bytes
        const std::uint64_t object_size = file_->length(object.take(l));
        if (index == 0) {
            // The free space, header included, runs to the collection's end: libhdf5 1.10 steps over it by
            // its size, and one of size 0 holds its walk of the collection in place for ever.
            if (object_size != size - at) {
                out.problem = "refers to a damaged heap collection";
            }
            return out;
        }
        const std::uint64_t padded = padded_to_8(object_size);
        if (object_size > size || padded > size - at - object_header) {
            out.problem = "refers to a damaged heap collection";
            return out;
        }
        out.sizes.emplace(index, object_size);
        at += object_header + padded;
    }
    return out;
}

}  // namespace veltrix
