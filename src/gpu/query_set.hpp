/*
 * Declares a shared handle to a query set: copies refer to the same QuerySetImpl, and a
 * default-constructed one is empty.
 */
#pragma once
// Query sets (timestamps).
#include <cstdint>
#include <memory>
#include <string>

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct QuerySetImpl;
}

enum class QueryType { Timestamp };

struct QuerySetDescriptor {
    std::string label{};
    QueryType type = QueryType::Timestamp;
    uint32_t count = 0;
};

class QuerySet {
public:
    QuerySet() = default;
    explicit QuerySet(std::shared_ptr<detail::QuerySetImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    uint32_t count() const;
    // Also true for a set whose creation failed; valid() tells the two apart.
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::QuerySetImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::QuerySetImpl> impl_;
};

}  // namespace kestrum::gpu
