// Leases that keep exported buffers alive for their views.
#include "bindings/array_export.h"

#include <unordered_map>

namespace veltrix {

namespace {

// Buffers with live views, by first element. Only touched with the GIL held.
std::unordered_map<const void*, std::weak_ptr<buffer_lease>>& lease_registry() {
    static auto* registry = new std::unordered_map<const void*, std::weak_ptr<buffer_lease>>();
    return *registry;
}

// What a view's capsule owns.
struct view_keep_alive {
    nb::object self;
    std::shared_ptr<buffer_lease> lease;
};

}  // namespace

buffer_lease::~buffer_lease() {
    auto& registry = lease_registry();
    auto it = registry.find(base);
    if (it != registry.end() && it->second.expired()) {
        registry.erase(it);
    }
}

std::shared_ptr<buffer_lease> find_lease(const void* base) {
    auto& registry = lease_registry();
    auto it = registry.find(base);
    return it == registry.end() ? nullptr : it->second.lock();
}

std::shared_ptr<buffer_lease> acquire_lease(const void* base) {
    if (std::shared_ptr<buffer_lease> lease = find_lease(base)) {
        return lease;
    }
    auto lease = std::make_shared<buffer_lease>();
    lease->base = base;
    lease_registry()[base] = lease;
    return lease;
}

void forget_lease(const buffer_lease& lease) noexcept {
    auto& registry = lease_registry();
    auto it = registry.find(lease.base);
    if (it != registry.end() && it->second.lock().get() == &lease) {
        registry.erase(it);
    }
}

nb::object view_owner(nb::handle self, const void* base) {
    auto keep = std::make_unique<view_keep_alive>();
    keep->self = nb::borrow(self);
    if (base != nullptr) {
        keep->lease = acquire_lease(base);
    }
    return owning_capsule(keep);
}

array2d<float> as_matrix_view(const float_matrix_arg& a) {
    // Kernels only read their input; the const is dropped for the view type.
    return array2d<float>::view(const_cast<float*>(a.data()), a.shape(0), a.shape(1));
}

}  // namespace veltrix
