#include "client_checks.h"

#include <json/writer.h>

#include <cstdlib>
#include <fstream>

#include "external_reader.h"

namespace io_test {

bool underCi() {
    return vantor_test::isContinuousIntegration();
}

namespace {

Json::Value point(const cv::Point3d& p) {
    Json::Value v(Json::arrayValue);
    v.append(p.x);
    v.append(p.y);
    v.append(p.z);
    return v;
}

}  // namespace

void writeBlenderExpectation(const std::string& path, const HeadModel& head,
                             const std::vector<std::vector<size_t>>& faces,
                             const std::vector<std::vector<cv::Point2d>>& uvs, double tolerance, bool animated) {
    Json::Value root;
    root["tolerance"] = tolerance;
    root["animated"] = animated;
    for (const cv::Point3f& p : head.vertices) root["vertices"].append(point(p));
    for (const auto& links : head.weights) {
        Json::Value w(Json::objectValue);
        for (const auto& l : links) w[head.jointNames[l.first]] = w.get(head.jointNames[l.first], 0.0).asDouble() + l.second;
        root["weights"].append(w);
    }
    const std::vector<cv::Point3d> positions = head.jointPositions();
    for (size_t j = 0; j < head.jointNames.size(); ++j) {
        root["joints"][head.jointNames[j]] = point(positions[j]);
        root["parents"][head.jointNames[j]] = head.jointParents[j] >= 0 ? head.jointNames[head.jointParents[j]] : "";
    }
    for (const auto& shape : head.blendshapes) {
        Json::Value& offsets = root["shapes"][shape.first];
        offsets = Json::Value(Json::arrayValue);
        for (const cv::Point3f& p : shape.second) offsets.append(point(p));
    }
    for (size_t f = 0; f < faces.size(); ++f) {
        Json::Value face(Json::arrayValue);
        for (size_t k = 0; k < faces[f].size(); ++k) {
            Json::Value corner = point(head.vertices[faces[f][k]]);
            corner.append(uvs[f][k].x);
            corner.append(uvs[f][k].y);
            face.append(corner);
        }
        root["faces"].append(face);
    }
    root["texture_size"].append(head.texture.cols);
    root["texture_size"].append(head.texture.rows);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::ofstream(path) << Json::writeString(builder, root);
}

std::string runBlenderCheck(const std::string& kind, const std::string& model, const std::string& expectation,
                            int& status) {
    return runProgram({"blender", "-b", "--factory-startup", "--python-exit-code", "3", "--python",
                       VANTOR_IO_TEST_SOURCE_DIR "/blender_check.py", "--", kind, model, expectation},
                      status);
}

}  // namespace io_test
