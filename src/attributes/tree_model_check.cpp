/*
 * Checks an xgboost JSON tree model before xgboost loads it and stops at the first fault, each
 * through refuse, which logs fatally. checkTreeModel parses the bytes strictly with jsoncpp, then
 * checks the learner's parameters, the booster kind and the tree counts. It then hands each tree,
 * in index order, to checkTree. checkTree reads the node arrays through nodeArray, checks every
 * node's links, and walks from the root over the branches a prediction can take. The helpers
 * member, parameter and integer check a key's presence, kind and range, so every error message
 * names the key and where it sits.
 */
#include "attributes/tree_model_check.h"

#include <json/json.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/check.h"

namespace vantor {
namespace {

// xgboost's mark for "no node" (the root's parent).
constexpr int64_t kNoNode = std::numeric_limits<int32_t>::max();

// Never returns: LOG(FATAL) ends the call, and the throw after it only satisfies [[noreturn]] for
// the compiler.
[[noreturn]] void refuse(const std::string& what) {
    LOG(FATAL) << "The tree model " << what;
    throw std::logic_error("unreachable");  // note: LOG(FATAL) throws first
}

// The suffix that places a node fault, for example " (tree 3, node 17)".
std::string at(Json::ArrayIndex tree, int64_t node) {
    return " (tree " + std::to_string(tree) + ", node " + std::to_string(node) + ")";
}

// Checks isObject first, so a value of another kind fails here as a missing key instead of
// reaching jsoncpp's own lookup on it. The returned reference points into `object` and is valid
// only while `object` lives.
const Json::Value& member(const Json::Value& object, const char* key, Json::ValueType type, const char* where) {
    if (!object.isObject() || !object.isMember(key)) refuse(std::string("has no \"") + key + "\" in " + where);
    const Json::Value& v = object[key];
    if (v.type() != type) refuse(std::string("has a \"") + key + "\" of the wrong kind in " + where);
    return v;
}

// An integer written as a decimal string (xgboost's parameters): digits only, with an
// optional minus sign, inside [lo, hi].
int64_t parameter(const Json::Value& object, const char* key, int64_t lo, int64_t hi, const char* where) {
    // Parses the text by hand instead of through a library number conversion, so signs such as
    // "+", spaces, hex and trailing text all fail. The 12-character cap keeps the value below
    // 10^12, so `value` cannot overflow.
    const std::string text = member(object, key, Json::stringValue, where).asString();
    // A leading '-' is skipped only when a digit could follow it. A lone "-" keeps i at 0 and then
    // fails the digit check.
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (text.size() == i || text.size() > 12) refuse(std::string("has \"") + key + "\" \"" + text + "\" in " + where);
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') refuse(std::string("has \"") + key + "\" \"" + text + "\" in " + where);
        value = value * 10 + (text[i] - '0');
    }
    // Example: "-12" skips the sign, builds 12, and becomes -12 here. "-0" gives 0.
    if (text[0] == '-') value = -value;
    if (value < lo || value > hi) refuse(std::string("has \"") + key + "\" " + text + " in " + where);
    return value;
}

// An optional parameter; absent counts as `fallback`.
int64_t optionalParameter(const Json::Value& object, const char* key, int64_t lo, int64_t hi, int64_t fallback,
                          const char* where) {
    // `object` is always one that member has already found to be an object, so the isMember lookup
    // is valid.
    return object.isMember(key) ? parameter(object, key, lo, hi, where) : fallback;
}

int64_t integer(const Json::Value& v, const std::string& what) {
    if (!v.isIntegral() || !v.isInt64()) refuse("has a " + what + " that is not an integer");
    return v.asInt64();
}

// The node array `key` of a tree: `nodes` entries, integers when `integers`.
std::vector<int64_t> nodeArray(const Json::Value& tree, const char* key, int64_t nodes, bool integers,
                               Json::ArrayIndex index) {
    // Every node array must hold exactly `nodes` entries, so later indexing by node number stays
    // inside each vector.
    const std::string where = "tree " + std::to_string(index);
    const Json::Value& a = member(tree, key, Json::arrayValue, where.c_str());
    if (static_cast<int64_t>(a.size()) != nodes) {
        refuse(std::string("has ") + std::to_string(a.size()) + " \"" + key + "\" for " + std::to_string(nodes) +
               " nodes in " + where);
    }
    // Only integer arrays are returned. A float array is only checked to be numeric, and its call
    // gets an empty vector.
    std::vector<int64_t> values;
    for (const Json::Value& v : a) {
        if (integers) {
            values.push_back(integer(v, std::string("\"") + key + "\" entry in " + where));
        } else if (!v.isNumeric()) {
            refuse(std::string("has a \"") + key + "\" entry that is not a number in " + where);
        }
    }
    return values;
}

void checkTree(const Json::Value& tree, Json::ArrayIndex index, int64_t features) {
    const std::string where = "tree " + std::to_string(index);
    if (!tree.isObject()) refuse("has a tree that is not an object in " + where);
    // A tree's "id" must equal its position in "trees". For example, trees[2] must carry "id": 2.
    if (integer(tree["id"], "\"id\" in " + where) != static_cast<int64_t>(index)) {
        refuse("has a tree whose \"id\" is not its index in " + where);
    }
    const Json::Value& param = member(tree, "tree_param", Json::objectValue, where.c_str());
    // Keeps n below the no-node mark, so no real node index can equal kNoNode.
    const int64_t n = parameter(param, "num_nodes", 1, kNoNode - 1, where.c_str());
    // Fewer deleted nodes than nodes, which rules out an empty tree.
    parameter(param, "num_deleted", 0, n - 1, where.c_str());
    parameter(param, "num_feature", 0, kNoNode, where.c_str());
    optionalParameter(param, "size_leaf_vector", 0, 1, 0, where.c_str());

    const std::vector<int64_t> left = nodeArray(tree, "left_children", n, true, index);
    const std::vector<int64_t> right = nodeArray(tree, "right_children", n, true, index);
    const std::vector<int64_t> parents = nodeArray(tree, "parents", n, true, index);
    const std::vector<int64_t> splits = nodeArray(tree, "split_indices", n, true, index);
    const std::vector<int64_t> types = nodeArray(tree, "split_type", n, true, index);
    // "default_left" must hold integers but is not used afterwards.
    nodeArray(tree, "default_left", n, true, index);
    for (const char* key : {"split_conditions", "base_weights", "loss_changes", "sum_hessian"})
        nodeArray(tree, key, n, false, index);
    // Categorical data is allowed only as an absent key or an empty array.
    for (const char* key : {"categories", "categories_nodes", "categories_segments", "categories_sizes"}) {
        if (tree.isMember(key) && !(tree[key].isArray() && tree[key].empty()))
            refuse(std::string("has categorical splits (\"") + key + "\") in " + where);
    }

    // Links of every node, reached or not: xgboost's loader reads them all.
    for (int64_t i = 0; i < n; ++i) {
        // This loop visits nodes that the walk below may never reach. Each child must be -1 or one
        // of 1..n-1, and each non-root parent one of 0..n-1.
        const size_t k = static_cast<size_t>(i);
        // Both children must be -1 (a leaf) or neither. A node with one child only fails here.
        if ((left[k] == -1) != (right[k] == -1)) refuse("has a node with one child only" + at(index, i));
        for (int64_t child : {left[k], right[k]}) {
            // Child 0 is refused, so no node can point back to the root.
            if (child != -1 && (child < 1 || child >= n)) {
                refuse("has a child " + std::to_string(child) + " that is not one of the nodes 1 to " +
                       std::to_string(n - 1) + at(index, i));
            }
        }
        const int64_t parent = parents[k];
        // Only the root may carry the no-node parent mark.
        if (i == 0 && parent != kNoNode) refuse("has a root with a parent" + at(index, i));
        if (i != 0 && (parent < 0 || parent >= n)) {
            refuse("has a parent " + std::to_string(parent) + " that is not one of the nodes 0 to " +
                   std::to_string(n - 1) + at(index, i));
        }
    }

    // The walk prediction takes, every branch of it.
    std::vector<char> reached(static_cast<size_t>(n), 0);
    // Depth-first walk with an explicit stack, so no recursion depth depends on the tree. Each
    // node enters the stack at most once, so the walk ends after at most n pushes.
    std::vector<int64_t> pending{0};
    reached[0] = 1;
    while (!pending.empty()) {
        const int64_t node = pending.back();
        pending.pop_back();
        const size_t k = static_cast<size_t>(node);
        // Leaves end a branch. Their split fields are not checked.
        if (left[k] == -1) continue;
        if (types[k] != 0) refuse("has a split that is not numerical" + at(index, node));
        // Example: with features = 136, split_indices of 0..135 pass and 136 fails.
        if (splits[k] < 0 || splits[k] >= features) {
            refuse("splits on feature " + std::to_string(splits[k]) + " of " + std::to_string(features) +
                   at(index, node));
        }
        for (int64_t child : {left[k], right[k]}) {
            const size_t c = static_cast<size_t>(child);
            // A second arrival at the same node means a cycle or a shared subtree.
            if (reached[c]) refuse("reaches node " + std::to_string(child) + " twice" + at(index, node));
            // Example: with n = 3, left[0] = 1 and right[0] = 2, both parents[1] and parents[2]
            // must be 0.
            if (parents[c] != node) refuse("has a child that names another parent" + at(index, child));
            reached[c] = 1;
            pending.push_back(child);
        }
    }
}

}  // namespace

// Parses before any field is read, so a document that does not parse never reaches the field
// checks.
void checkTreeModel(const char* model, size_t size, int featureCount) {
    Json::CharReaderBuilder builder;
    // These reader options make the parse strict: no comments, one root value, no elided nulls,
    // string keys in double quotes only, nothing after the root, and no repeated keys. NaN and
    // infinities are still accepted as numbers.
    builder["allowComments"] = false;
    builder["strictRoot"] = true;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = true;
    // note: the model's own nesting is 7 levels; both parsers recurse per level
    builder["stackLimit"] = 64;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        // A null pointer or zero size gives parsed = false without calling the reader, so `errors`
        // stays empty in the message.
        parsed = model != nullptr && size != 0 && reader->parse(model, model + size, &root, &errors);
    } catch (const Json::Exception& e) {
        errors = e.what();  // note: the depth limit throws instead of returning false
    }
    if (!parsed) refuse("is not in xgboost's JSON form: " + errors);

    const Json::Value& learner = member(root, "learner", Json::objectValue, "the model");
    const Json::Value& param = member(learner, "learner_model_param", Json::objectValue, "the learner");
    // The learner's feature count is read as a decimal string, like every xgboost parameter.
    const int64_t modelFeatures = parameter(param, "num_feature", 0, kNoNode, "the learner");
    // note: xgboost sizes its buffers for prediction by this count, not by the rows given.
    if (modelFeatures != featureCount) {
        refuse("counts " + std::to_string(modelFeatures) +
               " features (\"num_feature\" in the learner) but its rows have " + std::to_string(featureCount));
    }
    // "num_class" may be absent, 0 or 1. "num_target" may be absent or 1. Both rules keep the
    // model at one output per row.
    optionalParameter(param, "num_class", 0, 1, 0, "the learner");
    optionalParameter(param, "num_target", 1, 1, 1, "the learner");
    const Json::Value& booster = member(learner, "gradient_booster", Json::objectValue, "the learner");
    // Any booster other than "gbtree" (a linear or "dart" one, for instance) is refused by name.
    if (member(booster, "name", Json::stringValue, "the booster").asString() != "gbtree") {
        refuse("is not a \"gbtree\" model");
    }
    const Json::Value& gbtree = member(booster, "model", Json::objectValue, "the booster");
    const Json::Value& gbParam = member(gbtree, "gbtree_model_param", Json::objectValue, "the booster");
    const Json::Value& trees = member(gbtree, "trees", Json::arrayValue, "the booster");
    const Json::Value& info = member(gbtree, "tree_info", Json::arrayValue, "the booster");
    const int64_t count = parameter(gbParam, "num_trees", 0, kNoNode, "the booster");
    // "num_parallel_tree" is only range-checked and not compared with the tree count.
    parameter(gbParam, "num_parallel_tree", 1, kNoNode, "the booster");
    optionalParameter(gbParam, "size_leaf_vector", 0, 1, 0, "the booster");
    // "num_trees", the "trees" array and the "tree_info" array must all have the same length.
    if (count != static_cast<int64_t>(trees.size()) || count != static_cast<int64_t>(info.size())) {
        refuse("counts " + std::to_string(count) + " trees but holds " + std::to_string(trees.size()) +
               " with " + std::to_string(info.size()) + " output groups");
    }
    for (const Json::Value& group : info) {
        // Every tree must belong to output group 0, the only group of a single-output model.
        if (integer(group, "\"tree_info\" entry") != 0) refuse("has a tree of an output group other than 0");
    }
    // By this point featureCount equals the model's own count, so each split feature is checked
    // against the rows' width.
    for (Json::ArrayIndex t = 0; t < trees.size(); ++t) checkTree(trees[t], t, featureCount);
}

}  // namespace vantor
