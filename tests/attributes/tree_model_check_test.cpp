// The tree model check: models xgboost writes pass, damaged ones fail with a message
// naming the fault before xgboost sees them (each of these ended the process inside
// xgboost's loader or prediction).
#include <gtest/gtest.h>

#include <json/json.h>
#include <xgboost/c_api.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "attribute_fixtures.h"
#include "attributes/tree_model_check.h"
#include "attributes/yaw_predictor.h"
#include "test_support.h"

namespace {

using vantor_test::failsWithCheck;

// Two trees over 136 features as xgboost 1.7 writes them: tree 0 sends feature 0
// below 25 to leaf 1 (0) and the rest to leaf 2 (30); tree 1 is a leaf of 0.
const char* const kModel = R"({"learner":{"attributes":{},"feature_names":[],"feature_types":[],
"gradient_booster":{"model":{"gbtree_model_param":{"num_parallel_tree":"1","num_trees":"2","size_leaf_vector":"0"},
"tree_info":[0,0],"trees":[
{"base_weights":[15.0,-0.0,30.0],"categories":[],"categories_nodes":[],"categories_segments":[],
 "categories_sizes":[],"default_left":[1,0,0],"id":0,"left_children":[1,-1,-1],"loss_changes":[450.0,0.0,0.0],
 "parents":[2147483647,0,0],"right_children":[2,-1,-1],"split_conditions":[25.0,-0.0,30.0],
 "split_indices":[0,0,0],"split_type":[0,0,0],"sum_hessian":[2.0,1.0,1.0],
 "tree_param":{"num_deleted":"0","num_feature":"136","num_nodes":"3","size_leaf_vector":"0"}},
{"base_weights":[-0.0],"categories":[],"categories_nodes":[],"categories_segments":[],"categories_sizes":[],
 "default_left":[0],"id":1,"left_children":[-1],"loss_changes":[0.0],"parents":[2147483647],"right_children":[-1],
 "split_conditions":[-0.0],"split_indices":[0],"split_type":[0],"sum_hessian":[2.0],
 "tree_param":{"num_deleted":"0","num_feature":"136","num_nodes":"1","size_leaf_vector":"0"}}]},"name":"gbtree"},
"learner_model_param":{"base_score":"0E0","boost_from_average":"0","num_class":"0","num_feature":"136",
"num_target":"1"},"objective":{"name":"reg:squarederror","reg_loss_param":{"scale_pos_weight":"1"}}},
"version":[1,7,4]})";

// Parses with jsoncpp's default reader. A parse failure is recorded by EXPECT_TRUE along with the
// reader's errors, and the test goes on with whatever value the reader left, so the later checks
// still run.
Json::Value parsed(const std::string& text) {
    Json::Value v;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

// Writes with no indentation, giving the one-line bytes that checkTreeModel is handed. Each
// damaged case goes through parsed, one edit, then written, so apart from formatting the edit is
// the only difference from kModel.
std::string written(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

// Turns any std::exception from checkTreeModel into false and drops its message, so this only
// suits models that are expected to pass. The default of 136 is kModel's num_feature; the pruned
// model is checked against its own 4.
bool passes(const std::string& model, int features = 136) {
    try {
        vantor::checkTreeModel(model.data(), model.size(), features);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Each xgboost C call returns 0 on success. On failure, ASSERT_EQ reports XGBGetLastError and
// returns from the enclosing function, so this only fits helpers that return void.
#define XGB_OK(call) ASSERT_EQ((call), 0) << XGBGetLastError()

// A model trained here with pruning, which leaves deleted nodes in its trees (not
// reached from the root, marked by xgboost, counted in "num_deleted").
void prunedModel(std::string& model) {
    // Eight rows of four features in row-major order, with element (r, c) at r * 4 + c. The values
    // run through 0 to 10; for example, r = 1, c = 2 gives (7 + 6) % 11 = 2.
    std::vector<float> rows(8 * 4);
    float labels[8];
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 4; ++c) rows[static_cast<size_t>(r * 4 + c)] = static_cast<float>((r * 7 + c * 3) % 11);
        // r % 3 * 10 + r groups as (r % 3) * 10 + r, so r = 4 gives 14 and r = 5 gives 25.
        labels[r] = static_cast<float>(r % 3 * 10 + r);
    }
    DMatrixHandle train = nullptr;
    // NaN is the missing-value marker; no value above is NaN, so every cell is present.
    XGB_OK(XGDMatrixCreateFromMat(rows.data(), 8, 4, std::numeric_limits<float>::quiet_NaN(), &train));
    XGB_OK(XGDMatrixSetFloatInfo(train, "label", labels, 8));
    BoosterHandle booster = nullptr;
    XGB_OK(XGBoosterCreate(&train, 1, &booster));
    // gamma 40 demands a large loss reduction for a split to stay, so the prune updater that runs
    // after grow_colmaker removes splits and marks their nodes deleted. lambda 0 and
    // min_child_weight 0 keep small leaves from being blocked before pruning.
    const char* params[][2] = {{"max_depth", "4"}, {"gamma", "40"},      {"min_child_weight", "0"},
                               {"lambda", "0"},    {"nthread", "1"},     {"verbosity", "0"},
                               {"updater", "grow_colmaker,prune"}};
    for (const auto& p : params) XGB_OK(XGBoosterSetParam(booster, p[0], p[1]));
    // Three rounds add three trees; the search below needs only one of them to hold a deleted
    // node.
    for (int round = 0; round < 3; ++round) XGB_OK(XGBoosterUpdateOneIter(booster, round, train));
    bst_ulong length = 0;
    const char* bytes = nullptr;
    // Asks for the JSON form, the only one checkTreeModel accepts. bytes points into memory held
    // by the booster, so the copy into model comes before XGBoosterFree.
    XGB_OK(XGBoosterSaveModelToBuffer(booster, "{\"format\": \"json\"}", &length, &bytes));
    model.assign(bytes, static_cast<size_t>(length));
    XGBoosterFree(booster);
    XGDMatrixFree(train);
}

TEST(TreeModelCheck, ModelsXgboostWritesPass) {
    EXPECT_TRUE(passes(kModel));
    // The predictor loads it and walks tree 0 to its right leaf: feature 0 is the
    // layout's first x, far above 25.
    const vantor::YRotationAnglePredictor predictor{std::string(kModel)};
    EXPECT_EQ(predictor.predictYRotationAngleByFacialLandmarks(attributes_test::headLandmarks(512, 1.0f, {0, 0})),
              30.0f);

    std::string pruned;
    prunedModel(pruned);
    // Matches the compact JSON xgboost writes, with no space after the colon. Without a deleted
    // node the pass below would prove nothing about such nodes, so the test stops here instead.
    ASSERT_NE(pruned.find("\"num_deleted\":\"1"), std::string::npos) << "no tree with deleted nodes";
    // Uses 4 features, the column count of the training matrix. Deleted nodes are unreachable from
    // the root, and they must not be reported as faults such as a node reached twice or a parent
    // mismatch.
    EXPECT_TRUE(passes(pruned, 4));
}

TEST(TreeModelCheck, DamagedModelsFailWithTheirFault) {
    // Both accessors return references into m, so each damage edits the parsed model in place.
    // Every path they name exists in kModel, so operator[] adds no new members.
    const auto tree0 = [](Json::Value& m) -> Json::Value& {
        return m["learner"]["gradient_booster"]["model"]["trees"][0];
    };
    const auto booster = [](Json::Value& m) -> Json::Value& { return m["learner"]["gradient_booster"]["model"]; };
    // Each case has a trace name, one edit of kModel, and the text the refusal must carry.
    // kModel's tree 0 has nodes 0 to 2 with root 0, so valid children are 1 to 2 and valid parents
    // are 0 to 2. Its tree_info has two entries for two trees, so num_trees 5 or a one-entry
    // tree_info breaks the count.
    const struct {
        const char* name;
        std::function<void(Json::Value&)> damage;
        const char* message;
    } cases[] = {
        {"child out of range", [&](Json::Value& m) { tree0(m)["left_children"][0] = 2147483647; },
         "has a child 2147483647 that is not one of the nodes 1 to 2 (tree 0, node 0)"},
        {"child is the root", [&](Json::Value& m) { tree0(m)["right_children"][0] = 0; },
         "has a child 0 that is not one of the nodes 1 to 2 (tree 0, node 0)"},
        {"one child only", [&](Json::Value& m) { tree0(m)["right_children"][0] = -1; },
         "has a node with one child only (tree 0, node 0)"},
        {"node reached twice", [&](Json::Value& m) { tree0(m)["right_children"][0] = 1; },
         "reaches node 1 twice (tree 0, node 0)"},
        {"cycle",
         [&](Json::Value& m) {
             // Node 2 turns from a leaf into a split with children 1 and 2. The root has already
             // reached 1, so the walk meets node 1 again from node 2 and reports it there.
             tree0(m)["left_children"][2] = 1;
             tree0(m)["right_children"][2] = 2;
         },
         "reaches node 1 twice (tree 0, node 2)"},
        {"parent out of range", [&](Json::Value& m) { tree0(m)["parents"][1] = 5000; },
         "has a parent 5000 that is not one of the nodes 0 to 2 (tree 0, node 1)"},
        {"root with a parent", [&](Json::Value& m) { tree0(m)["parents"][0] = 1; }, "has a root with a parent (tree 0, node 0)"},
        {"child naming another parent", [&](Json::Value& m) { tree0(m)["parents"][2] = 1; },
         "has a child that names another parent (tree 0, node 2)"},
        {"split on a feature the rows do not have", [&](Json::Value& m) { tree0(m)["split_indices"][0] = 136; },
         "splits on feature 136 of 136 (tree 0, node 0)"},
        {"negative split feature", [&](Json::Value& m) { tree0(m)["split_indices"][0] = -1; },
         "splits on feature -1 of 136"},
        {"categorical split", [&](Json::Value& m) { tree0(m)["split_type"][0] = 1; },
         "has a split that is not numerical (tree 0, node 0)"},
        {"categories", [&](Json::Value& m) { tree0(m)["categories"].append(3); }, "has categorical splits"},
        {"node array shorter than the nodes", [&](Json::Value& m) { tree0(m)["left_children"].resize(2); },
         "has 2 \"left_children\" for 3 nodes in tree 0"},
        {"node array missing", [&](Json::Value& m) { tree0(m).removeMember("sum_hessian"); },
         "has no \"sum_hessian\" in tree 0"},
        {"child index not an integer", [&](Json::Value& m) { tree0(m)["left_children"][0] = 1.5; },
         "\"left_children\" entry in tree 0 that is not an integer"},
        {"no nodes", [&](Json::Value& m) { tree0(m)["tree_param"]["num_nodes"] = "0"; },
         "has \"num_nodes\" 0 in tree 0"},
        {"node count not a number", [&](Json::Value& m) { tree0(m)["tree_param"]["num_nodes"] = "3x"; },
         "has \"num_nodes\" \"3x\" in tree 0"},
        {"tree id not its index", [&](Json::Value& m) { tree0(m)["id"] = 7; }, "whose \"id\" is not its index"},
        {"more trees counted than held", [&](Json::Value& m) { booster(m)["gbtree_model_param"]["num_trees"] = "5"; },
         "counts 5 trees but holds 2 with 2 output groups"},
        {"output groups missing", [&](Json::Value& m) { booster(m)["tree_info"].resize(1); },
         "counts 2 trees but holds 2 with 1 output groups"},
        {"second output group", [&](Json::Value& m) { booster(m)["tree_info"][1] = 1; },
         "has a tree of an output group other than 0"},
        {"several outputs per row", [&](Json::Value& m) { m["learner"]["learner_model_param"]["num_class"] = "3"; },
         "has \"num_class\" 3 in the learner"},
        {"other booster", [&](Json::Value& m) { m["learner"]["gradient_booster"]["name"] = "gblinear"; },
         "is not a \"gbtree\" model"},
    };
    // Each case starts from a fresh parse, so no damage carries into the next one. It is checked
    // at kModel's own 136 features, so only the damage can make it fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value model = parsed(kModel);
        c.damage(model);
        const std::string bytes = written(model);
        EXPECT_TRUE(failsWithCheck([&] { vantor::checkTreeModel(bytes.data(), bytes.size(), 136); }, c.message));
    }
}

// xgboost sizes the buffers of every prediction by the learner's feature count (10^8
// took 486 MB, 2^31 - 1 asks for 8 GiB), whatever the rows hold: the predictor takes a
// model only when it counts the features its rows have.
TEST(TreeModelCheck, FeatureCountIsThePredictors) {
    // kFeatureCount is the number of features the predictor's rows carry. The loop writes each
    // count over the learner's num_feature, which xgboost stores as a string.
    const int64_t rows = vantor::YRotationAnglePredictor::kFeatureCount;
    for (const int64_t count : {rows, int64_t{0}, rows - 1, rows + 1, int64_t{100000000}, int64_t{2147483647}}) {
        SCOPED_TRACE(count);
        Json::Value model = parsed(kModel);
        model["learner"]["learner_model_param"]["num_feature"] = std::to_string(count);
        const std::string bytes = written(model);
        // The predictor is built and dropped at once, so the refusal must come from loading,
        // before any prediction asks xgboost for buffers.
        const auto load = [&] { const vantor::YRotationAnglePredictor predictor{bytes}; };
        if (count == rows) {
            EXPECT_NO_THROW(load());
        } else {
            EXPECT_TRUE(failsWithCheck(load, "The tree model counts " + std::to_string(count) +
                                                 " features (\"num_feature\" in the learner) but its rows have " +
                                                 std::to_string(rows)));
        }
    }
}

// Only the JSON form can be checked; what a second parser could read differently
// (a repeated key, a comment, trailing bytes) is refused as well.
TEST(TreeModelCheck, OtherFormsAndLooseJsonFail) {
    const std::string model = kModel;
    // Each entry is bytes outside strict JSON or outside JSON altogether. The binary JSON case
    // uses the length constructor because it holds NUL bytes, where a plain literal would end.
    // model.substr(1) drops kModel's opening brace so the prefix can supply it. The last case
    // nests 200 brackets with no object in them.
    const std::string cases[] = {
        "",
        "binf\x01\x02\x03",                                              // xgboost's old binary form
        std::string("{L\0\0\0\0\0\0\0\x07learner{", 18) + model.substr(1),  // universal binary JSON
        "{\"learner\":{}," + model.substr(1),                           // "learner" twice
        "// comment\n" + model,
        model + "{}",
        std::string(100, '[') + std::string(100, ']'),
    };
    for (const std::string& bytes : cases) {
        // Only the first 20 bytes go into the trace, which is enough to tell the cases apart.
        SCOPED_TRACE(bytes.substr(0, 20));
        EXPECT_TRUE(failsWithCheck([&] { vantor::checkTreeModel(bytes.data(), bytes.size(), 136); },
                                   "The tree model is not in xgboost's JSON form"));
    }
    // A null pointer with length 0 gets the same refusal as the empty string.
    EXPECT_TRUE(failsWithCheck([] { vantor::checkTreeModel(nullptr, 0, 136); },
                               "The tree model is not in xgboost's JSON form"));
}

}  // namespace
