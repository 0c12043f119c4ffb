/*
 * Builds a small rig for the head mesh: a chest, neck and head joint chain plus one joint per
 * eyeball, with four joint slots and weights per vertex. The chest and head heights come from two
 * template landmark vertices, measured in a frame rotated about x, and the neck lies halfway
 * between them. Vertices above the neck blend neck into head. Vertices below it blend chest into
 * neck, shifting toward the chest sooner the farther they sit outside the neck radius. Eyeballs
 * are the connected components of exactly 840 faces, assigned left or right by centroid; finally
 * eight nodes are named, parented and given translations.
 */
#include "stages/skeleton.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/check.h"
#include "core/pose_rt.h"
#include "geometry/rigid_transform.h"
#include "meshtools/connected_components.h"

namespace vantor {

namespace {

// Template vertex indices whose rotated heights set the head and chest levels; the template must
// have more than chestLandmark vertices, as checked below.
constexpr size_t headLandmark = 2309;
constexpr size_t chestLandmark = 2477;
// A connected component with exactly this many faces is taken as an eyeball.
constexpr size_t eyeballFacesCount = 840;

float clamp01(float value) { return std::min(std::max(value, 0.f), 1.f); }

// Sorted, duplicate-free list of every vertex the faces use.
std::vector<size_t> distinctVertices(const std::vector<std::vector<size_t>>& faces) {
    std::set<size_t> used;
    for (const std::vector<size_t>& face : faces) used.insert(face.begin(), face.end());
    return std::vector<size_t>(used.begin(), used.end());
}

void setTranslation(PoseRT& pose, const cv::Point3f& t) {
    pose.setTvec(static_cast<double>(t.x), static_cast<double>(t.y), static_cast<double>(t.z));
}

}  // namespace

void computeSkeleton(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     const std::vector<cv::Point3f>& templateVertices, std::vector<vantor::Node>& nodes,
                     std::vector<cv::Vec4i>& jointIndices, std::vector<cv::Vec4f>& jointWeights) {
    // resize sets the default slots 0, 1, 2 only on entries it adds. The eye slots pair slot 3
    // with node 6 and slot 4 with node 7, so slot k weights node k + 3, making 0, 1, 2 chest, neck
    // and head.
    jointIndices.resize(vertices.size(), cv::Vec4i(0, 1, 2, 0));
    jointWeights.resize(vertices.size(), cv::Vec4f(0.f, 0.f, 0.f, 0.f));
    CHECK_GT(templateVertices.size(), chestLandmark) << "the head template lacks its landmark vertices";

    // The neck frame.
    const PoseRT R((cv::Mat_<double>(3, 1) << -0.4, 0.0, 0.0), cv::Mat::zeros(3, 1, CV_64F));
    // R rotates by -0.4 rad about x; mesh and template are compared in that frame, where height is
    // y.
    std::vector<cv::Point3f> rotated, rotatedTemplate;
    project3dPoints(vertices, R, rotated);
    project3dPoints(templateVertices, R, rotatedTemplate);

    const float headMinY = rotatedTemplate[headLandmark].y;
    const float chestMaxY = rotatedTemplate[chestLandmark].y;
    // The neck level lies halfway between the head and chest landmark heights, so both checks
    // below amount to the head landmark sitting above the chest landmark.
    const float neckMinY = 0.5f * headMinY + 0.5f * chestMaxY;
    CHECK_GT(headMinY, neckMinY);
    CHECK_GT(neckMinY, chestMaxY);

    double radiusSum = 0.0;
    size_t radiusCount = 0;
    // Vertices between the neck and head levels give the neck radius as their mean horizontal
    // distance from the rotated y axis.
    for (const cv::Point3f& p : rotated) {
        if (p.y >= neckMinY && p.y <= headMinY) {
            radiusSum += std::sqrt(p.x * p.x + p.z * p.z);
            ++radiusCount;
        }
    }
    const float neckRadius = static_cast<float>(radiusSum / static_cast<double>(radiusCount));

    for (size_t v = 0; v < rotated.size(); ++v) {
        const cv::Point3f& p = rotated[v];
        if (p.y >= neckMinY) {
            // Above the neck level, t runs from 0 to 1 up to the head level, so a vertex midway
            // gets neck 0.5 and head 0.5; anything above the head level is all head.
            const float t = clamp01((p.y - neckMinY) / (headMinY - neckMinY));
            jointWeights[v] = cv::Vec4f(0.f, 1.f - t, t, 0.f);
        } else {
            const float r = std::sqrt(p.x * p.x + p.z * p.z);
            // s runs from 0 at the neck level to 1 at the chest level; a grows from 1 at the neck
            // radius to 2 at 1.5 radii. With s = 0.5, a vertex inside the radius gets chest 0.5,
            // while one at 1.5 radii gets 0.5 * (0.5 * 2 + 0.5) = 0.75.
            const float s = clamp01((neckMinY - p.y) / (neckMinY - chestMaxY));
            const float a = 1.f + std::max(0.f, r - neckRadius) / (1.5f * neckRadius - neckRadius);
            const float c = clamp01(s * ((1.f - s) * a + s));
            jointWeights[v] = cv::Vec4f(c, 1.f - c, 0.f, 0.f);
        }
    }

    std::vector<cv::Point3f> positions(8, cv::Point3f(0.f, 0.f, 0.f));
    const PoseRT inverseR = R.inv();
    // Chest, neck and head joints lie on the rotated y axis at their heights, mapped back through
    // the inverse rotation; positions 0 to 2 stay at the origin.
    project3dPoints(cv::Point3f(0.f, chestMaxY, 0.f), inverseR, positions[3]);
    project3dPoints(cv::Point3f(0.f, neckMinY, 0.f), inverseR, positions[4]);
    project3dPoints(cv::Point3f(0.f, headMinY, 0.f), inverseR, positions[5]);

    // Eyes.
    std::vector<std::vector<std::vector<size_t>>> components;
    findMeshConnectedComponents(vertices.size(), faces, components);
    std::vector<std::vector<size_t>> eyeballs;
    std::vector<std::vector<size_t>> allEyeFaces;
    for (const std::vector<std::vector<size_t>>& component : components) {
        if (component.size() != eyeballFacesCount) continue;
        eyeballs.push_back(distinctVertices(component));
        allEyeFaces.insert(allEyeFaces.end(), component.begin(), component.end());
    }
    // note: the mid-line counts a vertex shared by two eyeballs once.
    const std::vector<size_t> allEyeVertices = distinctVertices(allEyeFaces);
    // The mid-line is the mean x over all eyeball vertices, and the centroids are sorted against
    // it.
    double midSum = 0.0;
    for (size_t v : allEyeVertices) midSum += vertices[v].x;
    const float midLine = static_cast<float>(midSum / static_cast<double>(allEyeVertices.size()));

    bool leftEyeExists = false, rightEyeExists = false;
    for (const std::vector<size_t>& eyeball : eyeballs) {
        cv::Point3d sum(0, 0, 0);
        for (size_t v : eyeball) sum += cv::Point3d(vertices[v]);
        const cv::Point3f centroid(sum * (1.0 / static_cast<double>(eyeball.size())));
        cv::Vec4i slots;
        // A centroid right of the mid-line is the left eye (node 6, slot 3), otherwise the right
        // eye (node 7, slot 4); the checks allow one eyeball per side, so exactly two 840-face
        // components must exist.
        if (centroid.x > midLine) {
            CHECK(!leftEyeExists);
            leftEyeExists = true;
            positions[6] = centroid;
            slots = cv::Vec4i(3, 0, 0, 0);
        } else {
            CHECK(!rightEyeExists);
            rightEyeExists = true;
            positions[7] = centroid;
            slots = cv::Vec4i(4, 0, 0, 0);
        }
        // Eyeball vertices follow their eye joint alone, overriding the neck and head weights set
        // above.
        for (size_t v : eyeball) {
            jointIndices[v] = slots;
            jointWeights[v] = cv::Vec4f(1.f, 0.f, 0.f, 0.f);
        }
    }
    CHECK(leftEyeExists);
    CHECK(rightEyeExists);

    static const char* const names[8] = {"root", "mesh", "skeleton", "chest", "neck", "head", "eyeLeft", "eyeRight"};
    // Chain root to skeleton, then chest, neck and head, with both eyes under the head.
    static const int parents[8] = {-1, 0, 0, 2, 3, 4, 5, 5};
    nodes.clear();
    nodes.resize(8);
    for (int i = 0; i < 8; ++i) {
        Node& node = nodes[static_cast<size_t>(i)];
        node.name = names[i];
        node.scale = cv::Point3f(1.f, 1.f, 1.f);
        // Node 1 alone carries mesh 0 and skin 0.
        node.mesh = i == 1 ? 0 : -1;
        node.skin = i == 1 ? 0 : -1;
        node.isJoint = false;
    }
    // Only nodes 3 to 7 become joints. Each pose translation is the offset from its parent's
    // position (the chest's from the origin), and its inverse bind pose undoes its own position,
    // since no joint is rotated.
    for (int i = 3; i < 8; ++i) {
        Node& node = nodes[static_cast<size_t>(i)];
        const int parent = parents[i];
        node.isJoint = true;
        nodes[static_cast<size_t>(parent)].children.push_back(i);
        setTranslation(node.pose, positions[static_cast<size_t>(i)] - positions[static_cast<size_t>(parent)]);
        setTranslation(node.inverseBindPose, -positions[static_cast<size_t>(i)]);
    }
    // note: the skinned mesh node is a root of its own: glTF clients place a skinned mesh
    // by its joints alone, so a parent's transform would be ignored (and the glTF
    // validator warns about it).
    nodes[0].children = {2};
}

}  // namespace vantor
