// Union-find over the element indices 0 to n - 1, without ranks or path compression:
// every lookup walks the parent links to the root. The root of a group is always its
// smallest element. Not locked: one thread at a time.
#pragma once

#include <vector>

class DisjointSetsNaive {
public:
    // No elements.
    DisjointSetsNaive();
    // n elements, each a group of its own.
    explicit DisjointSetsNaive(unsigned int n);

    // Removes every element.
    void clear();
    // Replaces the content by a copy of `other`'s.
    void copy(const DisjointSetsNaive& other);
    // Whether there are no groups.
    bool empty() const;
    // Number of groups (not of elements).
    unsigned int size() const;
    // Adds one element as a group of its own and returns its index.
    unsigned int addNew();
    // Root (smallest element) of the group of x; x must be a valid index (CHECK).
    unsigned int findGroup(const unsigned int& x) const;
    // Joins the groups of x and y; the larger root is hung under the smaller one.
    // Both must be valid indices (CHECK, nothing changed on failure).
    void merge(const unsigned int& x, const unsigned int& y);
    // For every element in index order, the root of its group.
    void getFinalGrouping(std::vector<unsigned int>& grouping) const;
    // One ascending list of elements per group, groups in order of their smallest
    // element.
    void getGroupsCombined(std::vector<std::vector<unsigned int>>& groups) const;

private:
    unsigned int groupsCount;
    // Parent of each element; a root is its own parent.
    std::vector<unsigned int> groupsList;
};
