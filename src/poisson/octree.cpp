/*
 * Hands out and builds octree nodes: per-thread block allocators supply broods of eight,
 * initChildren and NewBrood fill a brood and set depth and offsets, and the pre-order walks move
 * between siblings as node + 1. That step works because a brood is always one contiguous array,
 * and a node's child index is its distance from the start of the parent's brood.
 */
#include "poisson/octree.h"

#include <omp.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace poisson {

namespace {

// Internal failures are reported with their message and thrown; the process goes on.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    throw std::runtime_error(message);
}

void setChildDepthAndOffset(RegularTreeNode& child, const RegularTreeNode& parent, int j) {
    child.depth = static_cast<uint16_t>(parent.depth + 1);
    // Each offset doubles and adds the child's bit for that axis, e.g. parent (3, 1, 0) with j = 5
    // gives (7, 2, 1).
    for (int d = 0; d < 3; d++) child.offset[d] = static_cast<uint16_t>(2 * parent.offset[d] + ((j >> d) & 1));
}

}  // namespace

void SingleThreadedAllocator::reset(int blockSize) {
    blocks_.clear();
    // With no open block and nothing remaining, the first request always opens a new block.
    blockIndex_ = -1;
    remaining_ = 0;
    blockSize_ = blockSize;
}

RegularTreeNode* SingleThreadedAllocator::newElements(int count) {
    // A request larger than a block could never be satisfied, so it fails instead of looping.
    if (blockSize_ < count)
        fail("[ERROR] Allocator: elements bigger than block-size: " + std::to_string(count) + ">" +
             std::to_string(blockSize_));
    // Any nodes left at the end of the current block are not used; with blockSize 1024 and
    // requests of 8, each block serves exactly 128 broods.
    if (remaining_ < count) {
        if (blockIndex_ == static_cast<int>(blocks_.size()) - 1)
            blocks_.emplace_back(new RegularTreeNode[blockSize_]);
        blockIndex_++;
        remaining_ = blockSize_;
    }
    // Elements are taken from the front of the block: with blockSize 16 and remaining 8, the
    // result starts at element 8.
    RegularTreeNode* result = blocks_[blockIndex_].get() + (blockSize_ - remaining_);
    remaining_ -= count;
    return result;
}

Allocator::Allocator() : threadAllocators_(omp_get_max_threads()) {}

void Allocator::reset(int blockSize) {
    for (auto& a : threadAllocators_) a.reset(blockSize);
}

RegularTreeNode* Allocator::newElements(int count) {
    int thread = omp_get_thread_num();
    if (thread >= static_cast<int>(threadAllocators_.size()))
        fail("[ERROR] Allocator: thread number beyond the allocator's thread count");
    return threadAllocators_[thread].newElements(count);
}

RegularTreeNode::RegularTreeNode(const NodeInitializer& initializer) {
    if (initializer) initializer(*this);
}

int RegularTreeNode::initChildren(Allocator* allocator, const NodeInitializer& initializer) {
    RegularTreeNode* brood = nullptr;
    // With an allocator, existing children are only replaced, since allocator nodes are freed with
    // their blocks.
    if (allocator) {
        brood = allocator->newElements(8);
    } else {
        if (children) {
            for (int j = 0; j < 8; j++) children[j].parent = children[j].children = nullptr;
            delete[] children;
            children = nullptr;
        }
        brood = new RegularTreeNode[8];
    }
    if (!brood)
        fail("[ERROR] RegularTreeNode::initChildren: Failed to initialize children in RegularTreeNode::initChildren");
    for (int j = 0; j < 8; j++) {
        brood[j].parent = this;
        brood[j].children = nullptr;
        if (initializer) initializer(brood[j]);
        // Depth and offsets are set after the initializer runs, so the initializer cannot change
        // them.
        setChildDepthAndOffset(brood[j], *this, j);
    }
    // Published only once the brood is complete: threads that test `children` without
    // the creation lock (acquireChildren) then see initialised nodes.
    __atomic_store_n(&children, brood, __ATOMIC_RELEASE);
    return 1;
}

RegularTreeNode* RegularTreeNode::NewBrood(Allocator* allocator, const NodeInitializer& initializer) {
    RegularTreeNode* brood = allocator ? allocator->newElements(8) : new RegularTreeNode[8];
    for (int k = 0; k < 8; k++) {
        brood[k].parent = brood[k].children = nullptr;
        if (initializer) initializer(brood[k]);
        brood[k].depth = 0;
        // k = 6 gives offsets (0, 1, 1).
        brood[k].offset[0] = static_cast<uint16_t>(k & 1);
        brood[k].offset[1] = static_cast<uint16_t>((k >> 1) & 1);
        brood[k].offset[2] = static_cast<uint16_t>(k >> 2);
    }
    return brood;
}

void RegularTreeNode::ResetDepthAndOffset(RegularTreeNode* root, int depth, const int offset[3]) {
    // Iterative pre-order walk carrying the depth and offsets of the current node.
    int d = depth;
    int off[3] = {offset[0], offset[1], offset[2]};
    RegularTreeNode* node = root;
    while (node) {
        node->depth = static_cast<uint16_t>(d);
        for (int k = 0; k < 3; k++) node->offset[k] = static_cast<uint16_t>(off[k]);
        if (node->children) {
            node = node->children;
            d++;
            // Descending lands on child 0, whose offsets are the parent's doubled.
            for (int k = 0; k < 3; k++) off[k] <<= 1;
            continue;
        }
        // Climb until a node with a next sibling, never above root.
        while (node != root) {
            int n = node->childIndex();
            if (n < 7) {
                node = node + 1;
                // Only the low bits change between siblings: leaving child 3 (bits 1, 1, 0) for
                // child 4 gives bits (0, 0, 1).
                for (int k = 0; k < 3; k++) off[k] = (off[k] & ~1) | (((n + 1) >> k) & 1);
                break;
            }
            node = node->parent;
            d--;
            // Climbing undoes one level: the depth drops by one and the offsets are halved.
            for (int k = 0; k < 3; k++) off[k] >>= 1;
        }
        // Reaching root again means its whole subtree has been visited.
        if (node == root) break;
    }
}

// Recursion is as deep as the subtree is tall.
int RegularTreeNode::maxDepth() const {
    if (!children) return 0;
    int m = 0;
    for (int j = 0; j < 8; j++) {
        int c = children[j].maxDepth();
        if (c > m) m = c;
    }
    return m + 1;
}

const RegularTreeNode* RegularTreeNode::nextNode(const RegularTreeNode* current) const {
    if (!current) return this;
    if (current->children) return current->children;
    const RegularTreeNode* node = current;
    // The climb stops at this, so the walk never leaves this node's subtree even when this node
    // has a parent.
    while (node != this && node->parent) {
        int n = node->childIndex();
        if (n < 7) return node + 1;
        node = node->parent;
    }
    return nullptr;
}

RegularTreeNode* RegularTreeNode::nextNode(RegularTreeNode* current) {
    return const_cast<RegularTreeNode*>(static_cast<const RegularTreeNode*>(this)->nextNode(
        static_cast<const RegularTreeNode*>(current)));
}

void RegularTreeNode::cleanChildren(Allocator* allocator) {
    if (children) {
        for (int j = 0; j < 8; j++) children[j].cleanChildren(allocator);
        // Without an allocator each owned brood is deleted after its descendants are cleaned;
        // allocator nodes stay in their blocks until the allocator is reset.
        if (!allocator) delete[] children;
    }
    children = nullptr;
    parent = nullptr;
}

}  // namespace poisson
