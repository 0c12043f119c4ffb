// Skeleton and animation records shared by the glTF and SMD files: bones, the
// binding of mesh vertices to them, scene nodes and node animations.
#pragma once

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

#include "core/pose_rt.h"

namespace vantor {

// One bone. Copies are deep: every matrix is cloned, so a copy never shares matrix
// data with its source.
struct Bone {
    std::string name;            // set by the SMD reader; empty from glTF
    int parent = -1;             // parent bone id, -1 for a root
    std::vector<int> children;   // child bone ids, none twice
    cv::Mat inverseBindMatrix;   // 4x4 CV_32F; glTF's 16 values in file order (the transpose, read by rows)
    cv::Mat transform;           // spare slot, empty unless a caller sets it; copied with the bone
    cv::Mat translation;         // 3x1 CV_32F local translation
    cv::Mat rotation;            // 4x1 CV_32F local rotation quaternion x, y, z, w
    cv::Mat scale;               // 3x1 CV_32F local scale

    Bone();
    Bone(const Bone& other);
    Bone& operator=(const Bone& other);
    Bone(Bone&&) = default;
    Bone& operator=(Bone&&) = default;
    ~Bone() = default;
};

// One influence of a bone on a vertex: for skins the position of the joint in
// BonesData::joints (a glTF "JOINTS_0" value), for SMD data a key of
// BonesData::bones.
struct BoneLink {
    int boneIndex = 0;
    float weight = 0.f;
};

// The binding of a mesh to a skeleton.
struct BonesData {
    int rootNode = -1;                          // topmost ancestor node of the skin's joints (glTF)
    std::map<int, Bone> bones;                  // bone id (glTF: node index) to bone
    std::vector<std::vector<BoneLink>> links;   // per vertex, in vertex order
    std::vector<int> joints;                    // node indices of the skin's joints, in joint order
};

// One node of a scene graph. A default node has scale (0, 0, 0) and mesh and skin
// 0: producers set every field they mean (-1 for no mesh or skin).
struct Node {
    std::string name;
    std::vector<int> children;     // indices into the same node list
    PoseRT pose;                   // local rotation and translation relative to the parent
    cv::Point3f scale;             // local scale
    bool isJoint = false;          // a joint of a skin
    PoseRT inverseBindPose;        // the joint's inverse bind matrix, when isJoint
    int mesh = 0;                  // mesh carried by the node, -1 for none
    int skin = 0;                  // skin of that mesh, -1 for none
};

// The animated values of one node. A non-empty list has one entry per key time of
// the time line `timeframeId` selects (quaternions: four values per key time).
struct NodeAnimation {
    int timeframeId = 0;
    std::vector<PoseRT> poses;
    std::vector<cv::Point3f> scales;
    std::vector<float> quaternions;                     // x, y, z, w per key time
    std::vector<std::vector<float>> blendshapesCoeffs;  // per key time, one weight per morph target
};

// One animation of a scene: key-time lines in seconds and, indexed by node index,
// the animated values of every node.
struct Animation {
    std::string name;
    std::vector<std::vector<float>> timeframes;
    std::vector<NodeAnimation> nodesAnimation;
};

}  // namespace vantor
