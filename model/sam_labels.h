// Per-signal class labels (int8; -1 unlabeled, 0 healthy) and the class names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "signal/arrays.h"

namespace veltrix {

struct sam_labels {
    std::vector<std::int8_t> labels;       // one per signal, in the owner's row order
    std::vector<std::string> label_names;  // entry v names value v; may be empty

    // The positive class of to_binary: a value or a name.
    using positive_class = std::variant<std::int8_t, std::string>;
    // Keys and targets of relabel. The variant's ordering puts every integer
    // before every string, which decides which entry wins on a clash.
    using relabel_key = std::variant<std::int64_t, std::string>;
    using relabel_mapping = std::map<relabel_key, relabel_key>;

    // The empty value: no labels, no names.
    sam_labels() = default;
    // Refuses empty labels; a first name other than "healthy" (ignoring ASCII
    // case) is replaced by "healthy" with a warning line on standard output.
    sam_labels(std::vector<std::int8_t> labels, std::vector<std::string> label_names);

    std::string label_name_val(std::int64_t value) const;
    // -1 both for "unlabeled" and for a name that does not resolve.
    std::int8_t name_to_value(const std::string& name) const;
    bool has_name(const std::string& name) const;
    bool is_labeled() const;
    // The largest label; -1 for a value without labels, as for all-unlabeled.
    std::int8_t max_label() const;
    std::uint64_t num_classes() const;
    std::vector<std::int8_t> unique_labels() const;
    void verify_integrity() const;
    static sam_labels create_unlabeled(std::uint64_t count);

    std::vector<std::int8_t> to_binary(const positive_class& positive) const;
    std::map<std::string, std::uint64_t> class_distribution() const;
    array2d<float> to_one_hot() const;
    // Renumbers the classes 0, 1, 2, ... in the order of their old values.
    void clean_labels();
    // Remaps values and names, then compacts; nothing changes when it throws.
    void relabel(const relabel_mapping& mapping);
    // What clean_labels and relabel would leave, this value unchanged.
    sam_labels cleaned() const;
    sam_labels relabeled(const relabel_mapping& mapping) const;
    // Takes the names of `next`, and its values only when some label
    // differs: the labels buffer is replaced only when a label changes.
    void adopt(sam_labels&& next);
    static sam_labels merge_labels(const std::vector<sam_labels>& instances);
    // A copy made through the two-argument constructor and its rules.
    sam_labels copy() const;
    sam_labels take(const std::vector<std::uint64_t>& indices) const;
};

}  // namespace veltrix
