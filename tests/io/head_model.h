// A head-like test model made procedurally: an ellipsoid of a few thousand vertices
// with per-corner UVs (a longitude seam where u wraps from 1 to 0, and the poles),
// quads in the bands and triangles at the poles, a textured image, three blend
// shapes, a four-joint skin with smooth weights and a 30-frame animation.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/pose_rt.h"
#include "io/skeleton.h"

namespace io_test {

struct HeadModel {
    static constexpr int kRings = 36;     // latitude bands
    static constexpr int kSegments = 64;  // longitude columns

    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;              // quads and pole triangles
    std::vector<std::vector<cv::Point2d>> uvs;           // one point per face corner
    std::map<std::string, std::vector<cv::Point3f>> blendshapes;  // offsets per vertex
    cv::Mat texture;                                     // 3-channel, 64 x 128

    // Joints: 0 "neck" (root), 1 "skull" (child of neck), 2 "jaw" and 3 "crown"
    // (children of skull); parent index and position relative to the parent.
    std::vector<std::string> jointNames{"neck", "skull", "jaw", "crown"};
    std::vector<int> jointParents{-1, 0, 1, 1};
    std::vector<cv::Point3d> jointOffsets{{0, -0.09, 0}, {0, 0.07, 0}, {0, -0.04, 0.035}, {0, 0.1, 0}};
    // Four (joint, weight) pairs per vertex, weights summing to 1.
    std::vector<std::vector<std::pair<int, float>>> weights;
    // 30 frames at 30 per second: the skull turns about x by up to 0.3 rad, blend
    // shape "jawOpen" opens and closes.
    static constexpr int kFrames = 30;

    HeadModel() {
        const double rx = 0.075, ry = 0.11, rz = 0.09;
        // Pole vertices first, then the rings; column kSegments of the texture is the
        // same vertex as column 0 (the seam).
        vertices.push_back(cv::Point3f(0, float(ry), 0));
        vertices.push_back(cv::Point3f(0, float(-ry), 0));
        for (int r = 1; r < kRings; ++r) {
            const double theta = CV_PI * r / kRings;
            for (int s = 0; s < kSegments; ++s) {
                const double phi = 2 * CV_PI * s / kSegments;
                vertices.push_back(cv::Point3f(float(rx * std::sin(theta) * std::sin(phi)), float(ry * std::cos(theta)),
                                               float(rz * std::sin(theta) * std::cos(phi))));
            }
        }
        const auto ring = [](int r, int s) { return size_t(2 + (r - 1) * kSegments + (s % kSegments)); };
        const auto uv = [](int r, int s) { return cv::Point2d(double(s) / kSegments, 1.0 - double(r) / kRings); };
        for (int s = 0; s < kSegments; ++s) {
            faces.push_back({0, ring(1, s), ring(1, s + 1)});
            uvs.push_back({cv::Point2d((s + 0.5) / kSegments, 1.0), uv(1, s), uv(1, s + 1)});
            faces.push_back({1, ring(kRings - 1, s + 1), ring(kRings - 1, s)});
            uvs.push_back({cv::Point2d((s + 0.5) / kSegments, 0.0), uv(kRings - 1, s + 1), uv(kRings - 1, s)});
        }
        for (int r = 1; r + 1 < kRings; ++r) {
            for (int s = 0; s < kSegments; ++s) {
                faces.push_back({ring(r, s), ring(r + 1, s), ring(r + 1, s + 1), ring(r, s + 1)});
                uvs.push_back({uv(r, s), uv(r + 1, s), uv(r + 1, s + 1), uv(r, s + 1)});
            }
        }
        std::vector<cv::Point3f>& jaw = blendshapes["jawOpen"];
        std::vector<cv::Point3f>& smile = blendshapes["smileWide"];
        std::vector<cv::Point3f>& blink = blendshapes["eyeBlink"];
        for (const cv::Point3f& p : vertices) {
            const float low = std::max(0.f, -p.y / float(ry));
            jaw.push_back(cv::Point3f(0, -0.02f * low, 0.004f * low));
            smile.push_back(cv::Point3f(0.01f * p.x / float(rx) * low, 0.003f * low, 0));
            const float eye = std::max(0.f, 1.f - std::abs(p.y - 0.02f) / 0.02f) * (p.z > 0 ? 1.f : 0.f);
            blink.push_back(cv::Point3f(0, -0.005f * eye, 0));
        }
        for (const cv::Point3f& p : vertices) {
            // Smooth weights by height: neck below, skull in the middle, crown on top,
            // the jaw at the front of the lower half.
            const double t = (p.y / ry + 1) / 2;  // 0 at the bottom, 1 at the top
            double w[4] = {std::max(0.0, 0.4 - t), 0.3 + 0.4 * (1 - std::abs(t - 0.5) * 2), std::max(0.0, t - 0.6),
                           p.z > 0 && t < 0.45 ? 0.5 * (0.45 - t) / 0.45 : 0.0};
            double sum = w[0] + w[1] + w[2] + w[3];
            std::vector<std::pair<int, float>> links;
            const int order[4] = {1, 0, 3, 2};  // skull, neck, crown, jaw
            for (int j : order) links.push_back({j, float(w[j] / sum)});
            // Exact sum of 1 in float: the last weight takes the rest.
            float rest = 1.f;
            for (int k = 0; k < 3; ++k) rest -= links[k].second;
            links[3].second = std::max(0.f, rest);
            weights.push_back(links);
        }
        texture = cv::Mat(64, 128, CV_8UC3);
        for (int y = 0; y < texture.rows; ++y) {
            for (int x = 0; x < texture.cols; ++x) {
                texture.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(2 * x), uchar(4 * y), uchar(x < 64 ? 40 : 220));
            }
        }
    }

    // Rest position of each joint in model space (the joints carry no rotation).
    std::vector<cv::Point3d> jointPositions() const {
        std::vector<cv::Point3d> out(jointOffsets.size());
        for (size_t j = 0; j < out.size(); ++j) {
            out[j] = jointOffsets[j] + (jointParents[j] >= 0 ? out[jointParents[j]] : cv::Point3d(0, 0, 0));
        }
        return out;
    }

    // Skull rotation about x at frame f.
    static double skullAngle(int f) { return 0.3 * std::sin(CV_PI * f / (kFrames - 1)); }
    // "jawOpen" weight at frame f.
    static float jawWeight(int f) { return float(std::sin(CV_PI * f / (kFrames - 1))); }

    // The glTF records of the rig: node 0 carries the mesh and skin (a root, without
    // a transform), nodes 1 to 4 the joints in joint order; node 1 is a second root.
    void gltfRig(std::vector<vantor::Node>& nodes, vantor::BonesData& bones, std::vector<vantor::Animation>& animations,
                 const std::vector<size_t>& vertexSource) const {
        nodes.assign(1 + jointNames.size(), vantor::Node());
        nodes[0].name = "head";
        nodes[0].mesh = 0;
        nodes[0].skin = 0;
        nodes[0].scale = cv::Point3f(1, 1, 1);
        const std::vector<cv::Point3d> positions = jointPositions();
        for (size_t j = 0; j < jointNames.size(); ++j) {
            vantor::Node& node = nodes[1 + j];
            node.name = jointNames[j];
            node.mesh = node.skin = -1;
            node.isJoint = true;
            node.scale = cv::Point3f(1, 1, 1);
            node.pose = PoseRT(cv::Mat::zeros(3, 1, CV_64F), cv::Mat(cv::Vec3d(jointOffsets[j].x, jointOffsets[j].y, jointOffsets[j].z)));
            node.inverseBindPose =
                PoseRT(cv::Mat::zeros(3, 1, CV_64F), cv::Mat(cv::Vec3d(-positions[j].x, -positions[j].y, -positions[j].z)));
            if (jointParents[j] >= 0) nodes[1 + jointParents[j]].children.push_back(int(1 + j));
            bones.joints.push_back(int(1 + j));
        }
        bones.links.clear();
        for (size_t s : vertexSource) {
            std::vector<vantor::BoneLink> links;
            for (const auto& l : weights[s]) links.push_back({l.first, l.second});
            bones.links.push_back(links);
        }
        vantor::Animation animation;
        animation.name = "nod";
        std::vector<float> times;
        for (int f = 0; f < kFrames; ++f) times.push_back(float(f) / 30.f);
        animation.timeframes = {times};
        animation.nodesAnimation.resize(nodes.size());
        for (int f = 0; f < kFrames; ++f) {
            const double a = skullAngle(f);
            animation.nodesAnimation[2].quaternions.insert(animation.nodesAnimation[2].quaternions.end(),
                                                           {float(std::sin(a / 2)), 0.f, 0.f, float(std::cos(a / 2))});
            // Morph weights in target order (names ascending): eyeBlink, jawOpen, smileWide.
            animation.nodesAnimation[0].blendshapesCoeffs.push_back({0.f, jawWeight(f), 0.f});
        }
        animations = {animation};
    }
};

}  // namespace io_test
