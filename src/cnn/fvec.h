// The engine's growable array: data, size, capacity and storage kind, in that order.
//
// Kind 0 (every array the engine makes) is 64-byte aligned storage from
// _aligned_realloc; any other kind is plain storage from alloc_realloc. The array owns
// its storage. Tensors move between buffers by swap(), which exchanges all four
// fields, so the storage kind travels with the data.
//
// Elements are relocated bytewise when the storage grows, so T is either trivially
// copyable or a record whose members are (fvec itself qualifies: a pointer and
// three numbers). Arrays of records with fvec members destroy them in clear(). An
// array about to be overwritten grows with resize_for_overwrite or
// reserve_for_overwrite, which free the old storage before allocating the new one
// instead of holding both for a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "compute/cpu_features.h"
#include "core/check.h"

namespace vantor {

template <typename T>
struct fvec {
    T* data = nullptr;
    uint64_t size = 0;      // elements in use
    uint64_t capacity = 0;  // elements allocated
    int32_t kind = 0;       // 0: 64-byte aligned storage; other: plain storage

    fvec() = default;
    explicit fvec(int32_t storageKind) : kind(storageKind) {}
    ~fvec() { clear(); }
    fvec(const fvec&) = delete;
    fvec& operator=(const fvec&) = delete;
    fvec(fvec&& other) noexcept { swap(other); }
    fvec& operator=(fvec&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }

    T& operator[](size_t i) { return data[i]; }
    const T& operator[](size_t i) const { return data[i]; }
    bool empty() const { return size == 0; }

    // Exchanges all four fields with another array.
    void swap(fvec& other) noexcept {
        std::swap(data, other.data);
        std::swap(size, other.size);
        std::swap(capacity, other.capacity);
        std::swap(kind, other.kind);
    }

    // Makes size n; when the capacity is short it becomes max(2 * capacity, n). New
    // elements are not initialised.
    void resize(uint64_t n) {
        static_assert(std::is_trivial<T>::value, "resize leaves new elements uninitialised");
        reserve(n);
        size = n;
    }

    // Makes the capacity at least n (max(2 * capacity, n) when it grows); size unchanged.
    void reserve(uint64_t n) {
        if (capacity < n) reallocate(std::max<uint64_t>(2 * capacity, n));
    }

    // As resize and reserve, for an array whose contents are not needed: when the
    // storage grows, the old one is freed before the new one is allocated, and the
    // elements are then unspecified (trivial T only).
    void resize_for_overwrite(uint64_t n) {
        reserve_for_overwrite(n);
        size = n;
    }
    void reserve_for_overwrite(uint64_t n) {
        static_assert(std::is_trivial<T>::value, "the contents of the old storage are dropped");
        if (capacity >= n) return;
        const uint64_t want = std::max<uint64_t>(2 * capacity, n);
        release();
        reallocate(want);
    }

    // As reserve, but an allocation that fails (after the allocator's ERROR line)
    // returns false instead of failing a check, and leaves the array as it was.
    bool try_reserve(uint64_t n) noexcept {
        if (capacity >= n) return true;
        const uint64_t want = std::max<uint64_t>(2 * capacity, n);
        if (want > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
        const size_t bytes = static_cast<size_t>(want * sizeof(T));
        void* p = kind == 0 ? _aligned_realloc(data, bytes, 64) : alloc_realloc(bytes, data);
        if (!p) return false;
        data = static_cast<T*>(p);
        capacity = want;
        return true;
    }

    // Appends m zero-initialised elements and returns the first of them. The capacity
    // becomes exactly m for an empty array, else max(2 * capacity, size + m, 16) for
    // aligned and max(2 * capacity, size + m, 2) for plain storage.
    T* append(uint64_t m) {
        CHECK_LE(m, std::numeric_limits<uint64_t>::max() - size) << "array size overflow";
        const uint64_t s = size + m;
        if (capacity < s) {
            if (size == 0)
                reallocate(m);
            else
                reallocate(std::max<uint64_t>({2 * capacity, s, kind == 0 ? uint64_t{16} : uint64_t{2}}));
        }
        T* first = data + size;
        for (uint64_t i = 0; i < m; ++i) new (first + i) T();
        size = s;
        return first;
    }

    // Appends the other array's elements, or as many zeros when its data is null.
    void add(const fvec& other) {
        static_assert(std::is_trivially_copyable<T>::value, "add copies elements bytewise");
        const uint64_t m = other.size;
        T* first = append(m);
        if (other.data && m) std::memcpy(static_cast<void*>(first), other.data, m * sizeof(T));
    }

    // Frees the storage (destroying the elements first when they own anything):
    // afterwards data is null and size and capacity are 0. The flag is not used.
    void clear(int = 0) {
        if (!std::is_trivially_destructible<T>::value)
            for (uint64_t i = 0; i < size; ++i) data[i].~T();
        release();
        size = 0;
    }

private:
    // Frees the storage; size unchanged.
    void release() {
        if (data) {
            if (kind == 0)
                _aligned_free(data);
            else
                alloc_free(data);
        }
        data = nullptr;
        capacity = 0;
    }

    void reallocate(uint64_t n) {
        CHECK_LE(n, std::numeric_limits<size_t>::max() / sizeof(T)) << "array too large: " << n << " elements";
        const size_t bytes = static_cast<size_t>(n * sizeof(T));
        void* p = kind == 0 ? _aligned_realloc(data, bytes, 64) : alloc_realloc(bytes, data);
        CHECK(p != nullptr) << "Unable to allocate memory. Bytes count: " << bytes;
        data = static_cast<T*>(p);
        capacity = n;
    }
};

}  // namespace vantor
