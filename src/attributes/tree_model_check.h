// Checks of a gradient-boosted tree model (xgboost's JSON model form) before xgboost
// loads it. xgboost trusts the model's links: a child index outside its tree, a parent
// or tree count that disagrees with the data, or a split on a feature the rows do not
// have ends the process inside its loader or its prediction instead of in an error.
#pragma once

#include <cstddef>

namespace vantor {

// Fails a check, with a message naming the fault (tree and node where there is one),
// unless `model` (`size` bytes) is a single-output "gbtree" model in xgboost's JSON
// form whose trees xgboost can load and walk safely with rows of `featureCount`
// features:
// - the document is strict JSON (no comments, no repeated keys, at most 64 levels deep);
// - the learner's "num_feature" is `featureCount`: xgboost sizes the buffers of every
//   prediction by it (2^31 - 1 features ask for 8 GiB), whatever the rows hold;
// - "gbtree_model_param" counts as many trees as "trees" holds, "tree_info" holds a
//   0 (the only output group) per tree, every tree's "id" is its index, and the model
//   gives one value per row ("num_class" and "num_target" at most 1);
// - per tree, every node array holds "num_nodes" (at least 1) entries; each node has
//   both children or neither, each child lies inside the tree and is not the root;
//   node 0's parent is 2147483647 (none) and every other parent lies inside the tree;
// - walking from the root reaches no node twice (no cycle, no shared subtree), every
//   child reached names its parent, and every split reached is numerical (no
//   categories) on a feature below `featureCount`.
// Other forms of the model (xgboost's binary ones) cannot be checked here and fail.
void checkTreeModel(const char* model, size_t size, int featureCount);

}  // namespace vantor
