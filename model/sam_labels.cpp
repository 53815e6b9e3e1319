// Construction, lookups, validation and transformations of sam_labels.
#include "model/sam_labels.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace veltrix {

namespace {

// Keeps one int8 class value per signal alongside a list of class names, where -1 means unlabeled,
// 0 is healthy and entry v of the list names value v. Lookups resolve names to values ignoring
// ASCII case, and fall back to generated "labelN" names for values without a listed name. The
// compact helper renumbers classes for both cleaned and relabeled. clean_labels and relabel build
// the new value first and only then adopt it, so a throw leaves the object as it was. merge_labels
// maps each instance's classes onto one shared name list by lowercase name, then compacts the
// concatenation.
constexpr const char* healthy = "healthy";
constexpr const char* unlabeled = "unlabeled";
// Values are 8-bit: names beyond this index name no value.
constexpr std::size_t max_named_index = 127;

// Only A to Z are folded and every other byte passes through, e.g. "Healthy" and "HEALTHY" both
// become "healthy".
std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Used for a value with no listed name, e.g. 5 gives "label5"; name_to_value parses this form
// back.
std::string generated_name(std::int64_t value) { return "label" + std::to_string(value); }

// Presence of every int8 value, indexed by value + 128.
std::array<bool, 256> present_values(const std::vector<std::int8_t>& labels) {
    std::array<bool, 256> present{};
    for (std::int8_t v : labels) {
        // The offset maps -128..127 onto 0..255, e.g. -1 lands at index 127 and 0 at 128.
        present[v + 128] = true;
    }
    return present;
}

// The name a class of value v carries into a renumbered label space.
std::string class_name(const std::vector<std::string>& names, std::int8_t v) {
    // Negative values and values past the end of names get the generated form, e.g. value 3 with
    // two names becomes "label3".
    if (v >= 0 && static_cast<std::size_t>(v) < names.size()) {
        return names[v];
    }
    return generated_name(v);
}

void check_label_space(std::size_t next_value) {
    // next_value is the value the next class would receive. 127 is the last value an int8 holds,
    // so a call with 128 throws before any class is appended.
    if (next_value > max_named_index) {
        throw std::invalid_argument("Label space cannot hold more than 127 classes besides healthy.");
    }
}

// Renumbers the classes of `labels` as clean_labels does, in the given vectors.
void compact(std::vector<std::int8_t>& labels, std::vector<std::string>& names) {
    // Values are walked in ascending order, skipping -1 and absent values. Healthy keeps 0 and
    // each other present value takes the next free index, so labels {-1, 0, 5, 2} become {-1, 0,
    // 2, 1} with names healthy, name of 2, name of 5. Values below -1 are treated as ordinary
    // classes and get names such as "label-3".
    const std::array<bool, 256> present = present_values(labels);
    std::array<std::int8_t, 256> renumber{};
    // healthy sits at index 0 even when no signal carries 0, so the first other class always
    // becomes 1.
    std::vector<std::string> new_names{healthy};
    bool any = false;
    for (int v = -128; v <= 127; ++v) {
        if (v == -1 || !present[v + 128]) {
            continue;
        }
        any = true;
        if (v == 0) {
            renumber[128] = 0;
            continue;
        }
        check_label_space(new_names.size());
        renumber[v + 128] = static_cast<std::int8_t>(new_names.size());
        new_names.push_back(class_name(names, static_cast<std::int8_t>(v)));
    }
    // When every label is -1 nothing was renumbered and labels stay as they are; the names still
    // shrink to just healthy.
    if (any) {
        for (std::int8_t& v : labels) {
            if (v != -1) {
                v = renumber[v + 128];
            }
        }
    }
    names = std::move(new_names);
}

// Turns int64 mapping keys and targets into int8 and throws on values outside that range, e.g. 200
// is refused.
std::int8_t checked_label_value(std::int64_t v) {
    if (v < -128 || v > 127) {
        throw std::invalid_argument("Label values must lie in -128..127, got " + std::to_string(v));
    }
    return static_cast<std::int8_t>(v);
}

}  // namespace

// Only empty labels are refused here; label values and name coverage are checked only by
// verify_integrity.
sam_labels::sam_labels(std::vector<std::int8_t> labels_in, std::vector<std::string> names_in)
    : labels(std::move(labels_in)), label_names(std::move(names_in)) {
    if (labels.empty()) {
        throw std::invalid_argument("Labels array cannot be empty.");
    }
    // The comparison ignores case, so a first name "Healthy" is kept as given; only a different
    // word triggers the warning and the replacement.
    if (!label_names.empty() && ascii_lower(label_names.front()) != healthy) {
        std::printf("Warning: label_names provided but label 0 name is not '%s'. "
                    "Changing first label name to '%s'.\n",
                    healthy, healthy);
        std::fflush(stdout);  // the line must reach the process's output in order
        label_names.front() = healthy;
    }
}

// The fixed names for 0 and -1 win over label_names, so entry 0 of the list is never returned.
// Every value below -1 reads "N/A", and values past the list get generated names.
std::string sam_labels::label_name_val(std::int64_t value) const {
    if (value == 0) {
        return healthy;
    }
    if (value == -1) {
        return unlabeled;
    }
    if (value <= -2) {
        return "N/A";
    }
    if (static_cast<std::uint64_t>(value) < label_names.size()) {
        return label_names[value];
    }
    return generated_name(value);
}

// Resolution order: empty name, the fixed names, the first listed name that matches ignoring case,
// then the generated "labelN" form.
std::int8_t sam_labels::name_to_value(const std::string& name) const {
    if (name.empty()) {
        return -1;
    }
    const std::string lower = ascii_lower(name);
    if (lower == healthy) {
        return 0;
    }
    if (lower == unlabeled) {
        return -1;
    }
    // Only the first 128 entries can be returned, because the result must fit an int8.
    const std::size_t searchable = std::min(label_names.size(), max_named_index + 1);
    for (std::size_t i = 0; i < searchable; ++i) {
        if (ascii_lower(label_names[i]) == lower) {
            return static_cast<std::int8_t>(i);
        }
    }
    // A generated name resolves only for a number from 1 to 127 that some signal actually carries,
    // e.g. "label 7" gives 7 if a label equals 7, else -1. A listed name wins over this form, so
    // if entry 3 of the list is "label7", "label7" gives 3.
    if (lower.size() >= 5 && lower.compare(0, 5, "label") == 0) {
        // strtol-like: blanks, an optional sign, then digits up to the first non-digit.
        std::size_t pos = 5;
        while (pos < lower.size() && (lower[pos] == ' ' || (lower[pos] >= '\t' && lower[pos] <= '\r'))) {
            ++pos;
        }
        bool negative = false;
        if (pos < lower.size() && (lower[pos] == '+' || lower[pos] == '-')) {
            negative = lower[pos] == '-';
            ++pos;
        }
        std::int64_t number = 0;
        bool digits = false;
        for (; pos < lower.size() && lower[pos] >= '0' && lower[pos] <= '9'; ++pos) {
            digits = true;
            // Capping at 1000 keeps long digit runs from overflowing; any capped number already
            // fails the 127 bound below.
            number = std::min<std::int64_t>(number * 10 + (lower[pos] - '0'), 1000);  // saturate
        }
        if (digits && !negative && number >= 1 && number <= 127 &&
            std::find(labels.begin(), labels.end(), static_cast<std::int8_t>(number)) != labels.end()) {
            return static_cast<std::int8_t>(number);
        }
    }
    return -1;
}

// Unlike name_to_value this accepts no generated "labelN" names and searches the whole list. The
// empty string counts only when some listed name is empty.
bool sam_labels::has_name(const std::string& name) const {
    const std::string lower = ascii_lower(name);
    if (lower == unlabeled || lower == healthy) {
        return true;
    }
    return std::any_of(label_names.begin(), label_names.end(),
                       [&](const std::string& n) { return ascii_lower(n) == lower; });
}

bool sam_labels::is_labeled() const {
    return std::any_of(labels.begin(), labels.end(), [](std::int8_t v) { return v != -1; });
}

// The two-argument constructor refuses empty labels, so the empty case arises from the default
// constructor.
std::int8_t sam_labels::max_label() const {
    if (labels.empty()) {
        return -1;
    }
    return *std::max_element(labels.begin(), labels.end());
}

// Counts distinct values from 0 upward, the upper half of the presence table; negative values are
// not classes, e.g. {-1, 0, 0, 3} gives 2.
std::uint64_t sam_labels::num_classes() const {
    const std::array<bool, 256> present = present_values(labels);
    return static_cast<std::uint64_t>(std::count(present.begin() + 128, present.end(), true));
}

// Result is in ascending order and includes values below -1, which num_classes leaves out, e.g.
// {3, -2, 0, 3} gives {-2, 0, 3}.
std::vector<std::int8_t> sam_labels::unique_labels() const {
    const std::array<bool, 256> present = present_values(labels);
    std::vector<std::int8_t> out;
    for (int v = -128; v <= 127; ++v) {
        if (v != -1 && present[v + 128]) {
            out.push_back(static_cast<std::int8_t>(v));
        }
    }
    return out;
}

void sam_labels::verify_integrity() const {
    if (labels.empty()) {
        throw std::invalid_argument("Labels array empty.");
    }
    if (std::any_of(labels.begin(), labels.end(), [](std::int8_t v) { return v < -1; })) {
        throw std::invalid_argument("Labels array contains invalid values (less than -1).");
    }
    // With an empty name list only the label values are checked.
    if (label_names.empty()) {
        return;
    }
    // Both sides are compared as signed numbers, so all-unlabeled labels (max -1) pass; labels up
    // to 4 need at least 5 names.
    if (static_cast<std::int64_t>(max_label()) >= static_cast<std::int64_t>(label_names.size())) {
        throw std::invalid_argument("Label names list does not cover all label indices.");
    }
    // Here the match is exact and case-sensitive, unlike the constructor's check.
    if (label_names.front() != healthy) {
        throw std::invalid_argument("First label name must be 'healthy' if label names are provided.");
    }
    // Each name is compared exactly with all earlier ones, so names differing only in case pass
    // this check.
    for (std::size_t i = 1; i < label_names.size(); ++i) {
        if (std::find(label_names.begin(), label_names.begin() + i, label_names[i]) !=
            label_names.begin() + i) {
            throw std::invalid_argument("Duplicate label name found: " + label_names[i]);
        }
    }
}

// A count of 0 reaches the constructor with empty labels and throws.
sam_labels sam_labels::create_unlabeled(std::uint64_t count) {
    return sam_labels(std::vector<std::int8_t>(count, -1), {healthy});
}

// Unlabeled signals stay -1 and every other signal starts at 0; signals equal to the positive
// value then become 1. A positive of -1, given as a value or as the name "unlabeled", turns every
// unlabeled signal into 1.
std::vector<std::int8_t> sam_labels::to_binary(const positive_class& positive) const {
    std::vector<std::int8_t> out(labels.size(), 0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == -1) {
            out[i] = -1;
        }
    }
    std::int8_t p = 0;
    if (const auto* value = std::get_if<std::int8_t>(&positive)) {
        p = *value;
    } else {
        const std::string& name = std::get<std::string>(positive);
        p = name_to_value(name);
        // name_to_value gives -1 both for "unlabeled" and for an unknown or empty name; this check
        // separates them, so "unknown" leaves only zeros and -1.
        if (p == -1 && ascii_lower(name) != unlabeled) {
            return out;  // an unknown name selects no positives
        }
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == p) {
            out[i] = 1;
        }
    }
    return out;
}

std::map<std::string, std::uint64_t> sam_labels::class_distribution() const {
    std::array<std::uint64_t, 256> counts{};
    for (std::int8_t v : labels) {
        ++counts[v + 128];
    }
    std::map<std::string, std::uint64_t> out;
    // Ascending values: where two values share a name, the larger one's count stays.
    for (int v = -128; v <= 127; ++v) {
        if (counts[v + 128] != 0) {
            // E.g. values -3 and -2 both read "N/A", so that entry holds the count of -2 alone.
            out[label_name_val(v)] = counts[v + 128];
        }
    }
    return out;
}

// There is one column per distinct nonnegative value, and column v marks value v; rows of negative
// values stay all zero. When the values run from 0 without gaps, as clean_labels leaves them, each
// row with a nonnegative value gets exactly one 1. With no classes the result is a single zero
// column.
array2d<float> sam_labels::to_one_hot() const {
    const std::uint64_t classes = num_classes();
    const std::uint64_t n = labels.size();
    if (classes == 0) {
        return array2d<float>(n, 1, 0.0f);
    }
    array2d<float> out(n, classes, 0.0f);
    float* data = out.data();
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int8_t v = labels[i];
        if (v >= 0 && static_cast<std::uint64_t>(v) < classes) {
            data[i * classes + v] = 1.0f;
        }
    }
    return out;
}

void sam_labels::clean_labels() { adopt(cleaned()); }

void sam_labels::relabel(const relabel_mapping& mapping) { adopt(relabeled(mapping)); }

sam_labels sam_labels::cleaned() const {
    // Default construction and member assignment skip the constructor's checks, so the names pass
    // through as they are before compact.
    sam_labels out;
    out.labels = labels;
    out.label_names = label_names;
    compact(out.labels, out.label_names);
    return out;
}

void sam_labels::adopt(sam_labels&& next) {
    // The names are always replaced.
    if (next.labels != labels) {
        labels = std::move(next.labels);
    }
    label_names = std::move(next.label_names);
}

// Keys resolve to old values: integers are range-checked, and names go through name_to_value,
// where unknown names throw out_of_range. A target that resolves moves the class onto that value,
// e.g. {"crack": "pore"} with crack 2 and pore 3 merges 2 into 3. A target name that does not
// resolve renames the key's class in place.
sam_labels sam_labels::relabeled(const relabel_mapping& mapping) const {
    std::map<std::int8_t, std::int8_t> value_map;
    std::map<std::int8_t, std::string> name_map;
    for (const auto& [key, target] : mapping) {
        std::int8_t from = 0;
        if (const auto* number = std::get_if<std::int64_t>(&key)) {
            from = checked_label_value(*number);
        } else {
            const std::string& name = std::get<std::string>(key);
            from = name_to_value(name);
            if (from == -1 && ascii_lower(name) != unlabeled) {
                throw std::out_of_range("Label name not found: " + name);
            }
        }
        std::int8_t to = from;
        if (const auto* number = std::get_if<std::int64_t>(&target)) {
            to = checked_label_value(*number);
        } else {
            const std::string& name = std::get<std::string>(target);
            const std::int8_t resolved = name_to_value(name);
            if (resolved != -1) {
                to = resolved;
                // Resolution ignores case, so the target's spelling as written replaces the stored
                // one, e.g. "PORE" overwrites "pore".
                name_map[resolved] = name;
            } else {
                name_map[from] = name;  // the key's class is renamed and keeps its value
            }
        }
        // Identity entries are dropped, and a later entry for the same old value overwrites an
        // earlier one.
        if (from != to) {
            value_map[from] = to;
        }
    }

    // One pass over the old values, so mappings never chain.
    sam_labels out;
    out.labels = labels;
    // E.g. {1: 2, 2: 3} sends 1 to 2 and 2 to 3, and a 1 does not go on to 3.
    for (std::int8_t& v : out.labels) {
        auto it = value_map.find(v);
        if (it != value_map.end()) {
            v = it->second;
        }
    }
    out.label_names = label_names;
    for (const auto& [value, name] : name_map) {
        // Names for negative values or values past the list are dropped; compact then gives such
        // classes generated names.
        if (value >= 0 && static_cast<std::size_t>(value) < out.label_names.size()) {
            out.label_names[value] = name;
        }
    }
    // Compacting after the moves closes gaps, e.g. once 2 merges into 3, values {0, 1, 3} become
    // {0, 1, 2}.
    compact(out.labels, out.label_names);
    return out;
}

// Classes match across instances by lowercase name, and the first spelling seen is kept. E.g. with
// A named [healthy, Crack] and B named [healthy, pore, crack], A's 1 and B's 2 become 1, and B's 1
// becomes 2. A nonzero class named "healthy" in any case merges into 0.
sam_labels sam_labels::merge_labels(const std::vector<sam_labels>& instances) {
    if (instances.size() < 2) {
        throw std::invalid_argument("At least two SAMLabels instances are required to merge.");
    }
    std::vector<std::string> merged{healthy};
    std::vector<std::string> merged_lower{healthy};
    std::size_t total = 0;
    for (const sam_labels& inst : instances) {
        total += inst.labels.size();
    }
    std::vector<std::int8_t> concatenated;
    concatenated.reserve(total);
    for (const sam_labels& inst : instances) {
        std::array<std::int8_t, 256> to_merged{};
        for (std::int8_t v : inst.unique_labels()) {
            if (v == 0) {
                continue;  // to_merged[128] is already 0
            }
            const std::string name = class_name(inst.label_names, v);
            const std::string lower = ascii_lower(name);
            auto it = std::find(merged_lower.begin(), merged_lower.end(), lower);
            // When the name is new, the end position equals the index it takes after push_back.
            std::size_t index = static_cast<std::size_t>(it - merged_lower.begin());
            if (it == merged_lower.end()) {
                check_label_space(merged.size());
                merged.push_back(name);
                merged_lower.push_back(lower);
            }
            to_merged[v + 128] = static_cast<std::int8_t>(index);
        }
        for (std::int8_t v : inst.labels) {
            // Unlabeled signals stay -1; every other value goes through this instance's mapping.
            concatenated.push_back(v == -1 ? std::int8_t{-1} : to_merged[v + 128]);
        }
    }
    sam_labels result(std::move(concatenated), std::move(merged));
    // Renumbers the merged values in ascending order, as compact does for every value.
    result.clean_labels();
    return result;
}

// Going through the constructor means a leading non-healthy name is rewritten and empty labels
// throw.
sam_labels sam_labels::copy() const { return sam_labels(labels, label_names); }

sam_labels sam_labels::take(const std::vector<std::uint64_t>& indices) const {
    if (indices.empty()) {
        throw std::invalid_argument("Cannot take an empty index set.");
    }
    // Every index is checked before anything is copied, so an index out of range throws with
    // nothing built. Repeated indices repeat their label.
    for (std::uint64_t i : indices) {
        if (i >= labels.size()) {
            throw std::out_of_range("label index out of range");
        }
    }
    std::vector<std::int8_t> picked;
    picked.reserve(indices.size());
    for (std::uint64_t i : indices) {
        picked.push_back(labels[i]);
    }
    // The whole name list is kept, so classes absent from the subset still keep their names.
    return sam_labels(std::move(picked), label_names);
}

}  // namespace veltrix
