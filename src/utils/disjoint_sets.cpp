/*
 * Keeps a parent index per element, with each root pointing at itself, and a separate group count.
 * addNew raises that count and each merge of two distinct groups lowers it. merge links root to
 * root only, always toward the smaller index. So every non-root's parent has a smaller index than
 * the element itself, and the walk in findGroup strictly descends to the group's minimum.
 */
#include "utils/disjoint_sets.h"

#include <map>

#include "core/check.h"

DisjointSetsNaive::DisjointSetsNaive() : groupsCount(0) {}

DisjointSetsNaive::DisjointSetsNaive(unsigned int n) : groupsCount(n), groupsList(n) {
    for (unsigned int i = 0; i < n; ++i) groupsList[i] = i;
}

void DisjointSetsNaive::clear() {
    groupsList.clear();
    groupsCount = 0;
}

void DisjointSetsNaive::copy(const DisjointSetsNaive& other) {
    groupsList = other.groupsList;
    groupsCount = other.groupsCount;
}

bool DisjointSetsNaive::empty() const { return groupsCount == 0; }

unsigned int DisjointSetsNaive::size() const { return groupsCount; }

unsigned int DisjointSetsNaive::addNew() {
    const unsigned int index = static_cast<unsigned int>(groupsList.size());
    groupsList.push_back(index);
    ++groupsCount;
    return index;
}

unsigned int DisjointSetsNaive::findGroup(const unsigned int& x) const {
    CHECK_LT(x, this->groupsList.size());
    unsigned int root = x;
    while (groupsList[root] != root) root = groupsList[root];
    return root;
}

void DisjointSetsNaive::merge(const unsigned int& x, const unsigned int& y) {
    CHECK_LT(x, this->groupsList.size());
    CHECK_LT(y, this->groupsList.size());
    const unsigned int rx = findGroup(x);
    const unsigned int ry = findGroup(y);
    // Already one group: nothing changes and the count stays as it is.
    if (rx == ry) return;
    if (rx < ry) {
        groupsList[ry] = rx;
    } else {
        groupsList[rx] = ry;
    }
    --groupsCount;
}

void DisjointSetsNaive::getFinalGrouping(std::vector<unsigned int>& grouping) const {
    grouping.clear();
    for (unsigned int i = 0; i < groupsList.size(); ++i) grouping.push_back(findGroup(i));
}

void DisjointSetsNaive::getGroupsCombined(std::vector<std::vector<unsigned int>>& groups) const {
    groups.clear();
    // Indices rise and each group's root is its smallest element, so a group is first met at its
    // root. Parents 0, 0, 2, 0 give {0, 1, 3} and then {2}.
    std::map<unsigned int, size_t> position;
    for (unsigned int i = 0; i < groupsList.size(); ++i) {
        const unsigned int root = findGroup(i);
        auto found = position.find(root);
        if (found == position.end()) {
            found = position.emplace(root, groups.size()).first;
            groups.emplace_back();
        }
        groups[found->second].push_back(i);
    }
}
