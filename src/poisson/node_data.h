// Per-node value containers, indexed by the node index of FEMTreeNodeData.
//
// SparseNodeData: values for a few nodes, created on first write from any thread, never
// moved once created. DenseNodeData: one value per node of the finished tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "poisson/octree.h"

namespace poisson {

// Growable array of 1024-element blocks: elements never move once allocated, so returned
// addresses stay valid while the vector lives. Superseded block tables are kept until
// destruction so that lock-free readers never see a released table. One thread at a time
// may grow the vector while others read elements below the size they have seen: the table
// and the size are published with release stores and read with acquire loads.
template <typename T>
class BlockedVector {
public:
    static constexpr int LogBlockSize = 10;
    static constexpr uint64_t BlockSize = uint64_t(1) << LogBlockSize;
    static constexpr uint64_t BlockMask = BlockSize - 1;
    static constexpr uint64_t InitialCapacity = 10;

    explicit BlockedVector(const T& defaultValue = T()) : default_(defaultValue) { allocateTable(InitialCapacity); }
    BlockedVector(const BlockedVector& other) { copyFrom(other); }
    BlockedVector(BlockedVector&& other) noexcept { moveFrom(other); }
    BlockedVector& operator=(const BlockedVector& other) {
        if (this != &other) {
            release();
            copyFrom(other);
        }
        return *this;
    }
    BlockedVector& operator=(BlockedVector&& other) noexcept {
        if (this != &other) {
            release();
            moveFrom(other);
        }
        return *this;
    }
    ~BlockedVector() { release(); }

    uint64_t size() const { return __atomic_load_n(&size_, __ATOMIC_ACQUIRE); }
    uint64_t blockCount() const { return allocatedBlocks_; }
    uint64_t capacity() const { return capacity_; }
    const T& defaultValue() const { return default_; }

    T& operator[](uint64_t i) { return table()[i >> LogBlockSize][i & BlockMask]; }
    const T& operator[](uint64_t i) const { return table()[i >> LogBlockSize][i & BlockMask]; }

    // Grows to n elements; new blocks are filled with `value`. Returns n - 1, or the old size
    // (with a warning) when n is not larger.
    uint64_t resize(uint64_t n, const T& value) {
        if (n <= size_) {
            std::fprintf(stderr, "[WARNING] BlockedVector::resize: new size must be greater than old size: %lu > %lu\n",
                         static_cast<unsigned long>(n), static_cast<unsigned long>(size_));
            return size_;
        }
        uint64_t last = (n - 1) >> LogBlockSize;
        if (last >= capacity_) {
            uint64_t newCapacity = std::max<uint64_t>(2 * capacity_, last + 1);
            std::unique_ptr<T*[]> table(new T*[newCapacity]);
            for (uint64_t b = 0; b < newCapacity; b++) table[b] = b < capacity_ ? table_[b] : nullptr;
            retiredTables_.push_back(std::move(ownedTable_));
            ownedTable_ = std::move(table);
            __atomic_store_n(&table_, ownedTable_.get(), __ATOMIC_RELEASE);
            capacity_ = newCapacity;
        }
        for (uint64_t b = allocatedBlocks_; b <= last; b++) {
            table_[b] = new T[BlockSize];
            for (uint64_t i = 0; i < BlockSize; i++) table_[b][i] = value;
        }
        if (last + 1 > allocatedBlocks_) allocatedBlocks_ = last + 1;
        __atomic_store_n(&size_, n, __ATOMIC_RELEASE);
        return n - 1;
    }
    uint64_t resize(uint64_t n) { return resize(n, default_); }

private:
    T** table() const { return __atomic_load_n(&table_, __ATOMIC_ACQUIRE); }
    void allocateTable(uint64_t capacity) {
        ownedTable_.reset(new T*[capacity]);
        for (uint64_t b = 0; b < capacity; b++) ownedTable_[b] = nullptr;
        table_ = ownedTable_.get();
        capacity_ = capacity;
    }
    void release() {
        for (uint64_t b = 0; b < allocatedBlocks_; b++) delete[] table_[b];
        ownedTable_.reset();
        retiredTables_.clear();
        table_ = nullptr;
        allocatedBlocks_ = capacity_ = size_ = 0;
    }
    void copyFrom(const BlockedVector& o) {
        default_ = o.default_;
        allocatedBlocks_ = o.allocatedBlocks_;
        size_ = o.size_;
        allocateTable(o.capacity_);
        for (uint64_t b = 0; b < allocatedBlocks_; b++) {
            table_[b] = new T[BlockSize];
            for (uint64_t i = 0; i < BlockSize; i++) table_[b][i] = o.table_[b][i];
        }
    }
    void moveFrom(BlockedVector& o) {
        default_ = o.default_;
        allocatedBlocks_ = o.allocatedBlocks_;
        capacity_ = o.capacity_;
        size_ = o.size_;
        ownedTable_ = std::move(o.ownedTable_);
        retiredTables_ = std::move(o.retiredTables_);
        table_ = o.table_;
        o.table_ = nullptr;
        o.allocatedBlocks_ = o.capacity_ = o.size_ = 0;
        o.retiredTables_.clear();
    }

    T default_{};
    uint64_t allocatedBlocks_ = 0;
    uint64_t capacity_ = 0;
    uint64_t size_ = 0;
    T** table_ = nullptr;
    std::unique_ptr<T*[]> ownedTable_;
    std::vector<std::unique_ptr<T*[]>> retiredTables_;
};

// The common interface of the sparse and dense containers.
template <typename Data>
class _SparseOrDenseNodeData {
public:
    virtual ~_SparseOrDenseNodeData() = default;
    virtual size_t size() const = 0;
    virtual const Data& operator[](int i) const = 0;
    virtual Data& operator[](int i) = 0;
    virtual Data& operator[](const RegularTreeNode* node) = 0;
    virtual Data* operator()(const RegularTreeNode* node) = 0;
    virtual const Data* operator()(const RegularTreeNode* node) const = 0;
};

template <typename Data>
class SparseNodeData : public _SparseOrDenseNodeData<Data> {
public:
    SparseNodeData() : indices_(0), data_(Data()) {}
    SparseNodeData(SparseNodeData&&) = default;
    SparseNodeData& operator=(SparseNodeData&&) = default;

    // Number of stored values (not of nodes).
    size_t size() const override { return data_.size(); }
    const Data& operator[](int i) const override { return data_[i]; }
    Data& operator[](int i) override { return data_[i]; }

    // Insert-or-get; safe from several threads. Updates of one value are the caller's.
    Data& operator[](const RegularTreeNode* node) override {
        int64_t n = node->nodeData.index;
        if (n >= static_cast<int64_t>(indices_.size())) {
#pragma omp critical(SparseNodeData__operator)
            {
                if (n >= static_cast<int64_t>(indices_.size())) indices_.resize(n + 1, -1);
            }
        }
        // A slot is published with a release store once its value exists.
        int s = __atomic_load_n(&indices_[n], __ATOMIC_ACQUIRE);
        if (s == -1) {
#pragma omp critical(SparseNodeData__operator)
            {
                s = indices_[n];
                if (s == -1) {
                    s = static_cast<int>(data_.size());
                    data_.resize(data_.size() + 1, data_.defaultValue());
                    __atomic_store_n(&indices_[n], s, __ATOMIC_RELEASE);
                }
            }
        }
        return data_[s];
    }

    Data* operator()(const RegularTreeNode* node) override {
        int64_t n = node->nodeData.index;
        if (n < 0 || n >= static_cast<int64_t>(indices_.size())) return nullptr;
        int s = indices_[n];
        return s == -1 ? nullptr : &data_[s];
    }
    const Data* operator()(const RegularTreeNode* node) const override {
        int64_t n = node->nodeData.index;
        if (n < 0 || n >= static_cast<int64_t>(indices_.size())) return nullptr;
        int s = indices_[n];
        return s == -1 ? nullptr : &data_[s];
    }

    // Grows the index map to at least n entries (new entries absent).
    void reserveIndices(int64_t n) {
        if (n > static_cast<int64_t>(indices_.size())) {
#pragma omp critical(SparseNodeData__operator)
            {
                if (n > static_cast<int64_t>(indices_.size())) indices_.resize(n, -1);
            }
        }
    }
    uint64_t indexMapSize() const { return indices_.size(); }
    // Storage index of the node's value, or -1.
    int storageIndex(const RegularTreeNode* node) const {
        int64_t n = node->nodeData.index;
        if (n < 0 || n >= static_cast<int64_t>(indices_.size())) return -1;
        return indices_[n];
    }

    // Rewrites the index map after the tree renumbered its nodes: map[old] is the new index
    // or negative for a node that is gone. Values stay stored but may become unreachable.
    void _remapIndices(const std::vector<int>& map, int newNodeCount) {
        BlockedVector<int> fresh(0);
        if (newNodeCount > 0) fresh.resize(newNodeCount, -1);
        int oldSize = static_cast<int>(indices_.size());
        for (int i = 0; i < oldSize && i < static_cast<int>(map.size()); i++) {
            int k = map[i];
            if (k >= 0 && k < newNodeCount) fresh[k] = indices_[i];
        }
        indices_ = fresh;
    }

private:
    BlockedVector<int> indices_;
    BlockedVector<Data> data_;
};

template <typename Data>
class DenseNodeData : public _SparseOrDenseNodeData<Data> {
public:
    DenseNodeData() = default;
    explicit DenseNodeData(size_t size) : data_(size) {}

    size_t size() const override { return data_.size(); }
    const Data& operator[](int i) const override { return data_[i]; }
    Data& operator[](int i) override { return data_[i]; }
    Data& operator[](const RegularTreeNode* node) override { return data_[node->nodeData.index]; }
    Data* operator()(const RegularTreeNode* node) override {
        if (!node || node->nodeData.index < 0 || static_cast<size_t>(node->nodeData.index) >= data_.size()) return nullptr;
        return &data_[node->nodeData.index];
    }
    const Data* operator()(const RegularTreeNode* node) const override {
        if (!node || node->nodeData.index < 0 || static_cast<size_t>(node->nodeData.index) >= data_.size()) return nullptr;
        return &data_[node->nodeData.index];
    }
    Data* data() { return data_.empty() ? nullptr : data_.data(); }
    const Data* data() const { return data_.empty() ? nullptr : data_.data(); }

private:
    std::vector<Data> data_;
};

}  // namespace poisson
