// The program run on the sample portrait with the minimal synthetic kit, once per
// subtype of that kit, and its avatar judged as a user would.
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <opencv2/imgcodecs.hpp>

#include "avatar_checks.h"
#include "mesh/mesh.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Road {
    const char* subtype;
    e2e::PipelineRoad road;
    bool closed;  // the subtype closes the bottom of its bust
};

class AvatarRun : public ::testing::TestWithParam<Road> {};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_P(AvatarRun, MakesASoundAvatarFromTheSamplePortrait) {
    const Road road = GetParam();
    SCOPED_TRACE(road.subtype);
    vantor_test::TempDir out;
    const std::string output = out.file("avatar");
    const std::string params = std::string(VANTOR_KIT_DIR) + "/kit-params/" + road.subtype + ".json";
    ASSERT_TRUE(fs::exists(params)) << params;

    const vantor_test::ProgramRun run = vantor_test::runProgramSeparately(
        {vantor_test::builtProgram("vantor-avatar"), VANTOR_SAMPLE_PORTRAIT, output,
         std::string(VANTOR_KIT_DIR) + "/resources", "-paramsFile", params});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Done. Overall time: "), std::string::npos) << run.out;

    const std::vector<double> progress = e2e::progressValues(run.out);
    const std::vector<double> expected = e2e::expectedProgress(road.road);
    ASSERT_EQ(progress.size(), expected.size()) << run.out;
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(progress[k], expected[k], 1e-6) << k;

    for (const char* name : {"model.ply", "model.jpg", "model.json"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::path(output) / name)) << name;
    }
    Json::Value info;
    std::istringstream infoText(readFile(output + "/model.json"));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), infoText, &info, nullptr));
    EXPECT_EQ(info["pipeline"].asString(), "head_2.0");
    EXPECT_EQ(info["pipeline_subtype"].asString(), road.subtype);

    const vantor::Mesh model(output + "/model.ply");
    const e2e::MeshSanity sanity = e2e::checkMeshSanity(model.vertices, model.faces);
    EXPECT_TRUE(sanity.sound()) << sanity.describe();
    if (road.closed) {
        EXPECT_EQ(sanity.boundaryEdges, 0u) << sanity.describe();
    }
    cv::Point3f low(1e9f, 1e9f, 1e9f), high(-1e9f, -1e9f, -1e9f);
    for (const cv::Point3f& v : model.vertices) {
        low = {std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z)};
        high = {std::max(high.x, v.x), std::max(high.y, v.y), std::max(high.z, v.z)};
    }
    const float height = high.y - low.y;
    EXPECT_GT(height, 0.14f);
    EXPECT_LT(height, 0.40f);

    const cv::Mat texture = cv::imread(output + "/model.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(texture.empty());
    const cv::Scalar spread = e2e::channelSpread(texture);
    for (int c = 0; c < 3; ++c) EXPECT_GT(spread[c], 10.0) << c;
}

INSTANTIATE_TEST_SUITE_P(MinimalKit, AvatarRun,
                         ::testing::Values(Road{"bust/static", e2e::PipelineRoad::NoTemplate, true},
                                           Road{"bust/mobile", e2e::PipelineRoad::MergePath, false},
                                           Road{"head/mobile", e2e::PipelineRoad::FittingPath, false}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             std::string name = info.param.subtype;
                             for (char& c : name)
                                 if (c == '/') c = '_';
                             return name;
                         });

}  // namespace
