/*
 * Tests the skeleton stage by building a mesh whose points are laid out in a rotated neck frame:
 * head, chest and neck markers, a few probe points, two closed eyeball spheres and one stray face.
 * Template landmarks 2309 and 2477 mirror the head and chest markers. The tests run
 * computeSkeleton and check four things: the per-vertex joint weights and indices, the fixed
 * eight-node table with its chained translations and inverse bind poses, that pre-filled index
 * entries are kept, and the check failures for bad eyes or templates.
 */
#include "stages/skeleton.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/pose_rt.h"
#include "geometry/rigid_transform.h"
#include "test_support.h"

namespace {

using Faces = std::vector<std::vector<size_t>>;

// The neck frame's rotation; the fixture is laid out in that frame.
const PoseRT neckFrame((cv::Mat_<double>(3, 1) << -0.4, 0.0, 0.0), cv::Mat::zeros(3, 1, CV_64F));

// Maps a point given in neck-frame coordinates to mesh coordinates by applying the inverse of the
// neck rotation, so every fixture point can be written with simple neck-frame heights.
cv::Point3f fromNeckFrame(const cv::Point3f& p) {
    cv::Point3f out;
    project3dPoints(p, neckFrame.inv(), out);
    return out;
}

// Returns the height a mesh point has in the neck frame; the weight tests depend on this value, so
// the setup compares against it bit for bit.
float neckFrameY(const cv::Point3f& p) {
    cv::Point3f out;
    project3dPoints(p, neckFrame, out);
    return out.y;
}

// A closed sphere of 20 segments and 21 rings: 840 faces.
void addEyeball(const cv::Point3f& centre, std::vector<cv::Point3f>& vertices, Faces& faces) {
    // Gives 1 north pole + 21 * 20 ring points + 1 south pole = 422 vertices, which is why the eye
    // ranges below span 422 indices. Faces come to 20 + 2 * 20 * 20 + 20 = 840.
    const int rings = 21, segments = 20;
    const size_t base = vertices.size();
    const float radius = 0.012f;
    vertices.push_back(centre + cv::Point3f(0.f, radius, 0.f));
    for (int r = 1; r <= rings; ++r) {
        // theta runs from pi/22 to 21pi/22, so no ring falls on a pole; the poles are pushed
        // separately.
        const double theta = CV_PI * r / (rings + 1);
        for (int s = 0; s < segments; ++s) {
            const double phi = 2 * CV_PI * s / segments;
            vertices.push_back(centre + cv::Point3f(static_cast<float>(radius * std::sin(theta) * std::cos(phi)),
                                                    static_cast<float>(radius * std::cos(theta)),
                                                    static_cast<float>(radius * std::sin(theta) * std::sin(phi))));
        }
    }
    vertices.push_back(centre - cv::Point3f(0.f, radius, 0.f));
    const size_t south = vertices.size() - 1;
    // Maps ring r (1-based) and segment s to a vertex index; s % segments wraps segment 20 back to
    // 0 and closes each ring, e.g. at(1, 20) == base + 1.
    auto at = [&](int r, int s) { return base + static_cast<size_t>(1 + (r - 1) * segments + (s % segments)); };
    // North cap fan: each triangle joins the pole to two neighbouring points of the first ring.
    for (int s = 0; s < segments; ++s) faces.push_back({base, at(1, s + 1), at(1, s)});
    for (int r = 1; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            faces.push_back({at(r, s), at(r, s + 1), at(r + 1, s)});
            faces.push_back({at(r, s + 1), at(r + 1, s + 1), at(r + 1, s)});
        }
    }
    // South cap fan, which closes the sphere with no open edge.
    for (int s = 0; s < segments; ++s) faces.push_back({at(rings, s), at(rings, s + 1), south});
}

// Heights in the neck frame: head 0.3, chest 0.1, so the neck lies at 0.2; the neck
// band holds vertices 0.05 from the axis.
class SkeletonTest : public ::testing::Test {
protected:
    // The head marker is pushed first, so it gets vertex index 0 and the chest gets index 1;
    // ExistingEntriesKeepTheirSlots relies on this order.
    void SetUp() override {
        head = add(0.f, 0.3f, 0.05f);
        chest = add(0.f, 0.1f, 0.05f);
        // Only slots 2309 (head) and 2477 (chest) carry data, so the template needs at least 2478
        // entries.
        templateVertices.assign(2478, cv::Point3f(0.f, 0.f, 0.f));
        templateVertices[2309] = vertices[head];
        templateVertices[2477] = vertices[chest];
        const float neckY = 0.5f * neckFrameY(vertices[head]) + 0.5f * neckFrameY(vertices[chest]);
        // A vertex exactly at the neck height: nudge its coordinate until the rotated
        // height matches to the last bit.
        cv::Point3f p = fromNeckFrame(cv::Point3f(0.f, neckY, 0.05f));
        // Converting neckY back to mesh coordinates need not round-trip exactly in float. Up to 8
        // one-ulp steps of y are tried toward the target; if that fails, z is moved one ulp to
        // shift the rounding and the search restarts, for at most 400 rounds.
        for (int i = 0; i < 400 && neckFrameY(p) != neckY; ++i) {
            cv::Point3f q = p;
            for (int j = 0; j < 8 && neckFrameY(q) != neckY; ++j) {
                q.y = std::nextafter(q.y, neckFrameY(q) < neckY ? 1.f : -1.f);
            }
            if (neckFrameY(q) == neckY) {
                p = q;
            } else {
                // q is dropped here, so the next round starts again from p with only z changed.
                p.z = std::nextafter(p.z, 1.f);
            }
        }
        // Without an exact match, the EXPECT_EQ on the neck's weights could not hold.
        ASSERT_EQ(neckFrameY(p), neckY);
        neck = vertices.size();
        vertices.push_back(p);
        midNeck = add(0.05f, 0.25f, 0.f);
        aboveHead = add(0.f, 0.4f, 0.02f);
        nearShoulder = add(0.03f, 0.15f, 0.f);
        farShoulder = add(0.06f, 0.15f, 0.f);
        belowChest = add(0.2f, 0.0f, 0.f);
        addEyeball(fromNeckFrame(cv::Point3f(0.03f, 0.35f, 0.08f)), vertices, faces);
        // addEyeball appends 422 vertices, so this is the index of the left eyeball's first
        // vertex.
        leftFirst = vertices.size() - 422;
        addEyeball(fromNeckFrame(cv::Point3f(-0.03f, 0.35f, 0.08f)), vertices, faces);
        rightFirst = vertices.size() - 422;
        // A small patch of other faces that is no eyeball.
        faces.push_back({head, midNeck, aboveHead});
    }

    // Stores a point given in neck-frame coordinates and returns its vertex index.
    size_t add(float x, float y, float z) {
        vertices.push_back(fromNeckFrame(cv::Point3f(x, y, z)));
        return vertices.size() - 1;
    }

    std::vector<cv::Point3f> vertices, templateVertices;
    Faces faces;
    size_t head = 0, chest = 0, neck = 0, midNeck = 0, aboveHead = 0, nearShoulder = 0, farShoulder = 0,
           belowChest = 0, leftFirst = 0, rightFirst = 0;
};

// Compares all four weight components within 1e-5 and names the probe and component on failure.
void expectWeights(const cv::Vec4f& actual, const cv::Vec4f& expected, const std::string& what) {
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(actual[k], expected[k], 1e-5) << what << " weight " << k;
}

// Checks that each vertex is weighted by its neck-frame height between chest, neck and head,
// shifted toward the chest off the neck axis, and that eyeball vertices go entirely to their eye
// joint.
TEST_F(SkeletonTest, WeightsFollowTheHeightsAndTheNeckAxis) {
    std::vector<vantor::Node> nodes;
    std::vector<cv::Vec4i> indices;
    std::vector<cv::Vec4f> weights;
    vantor::computeSkeleton(vertices, faces, templateVertices, nodes, indices, weights);
    // Every vertex gets exactly one weight and one index entry.
    ASSERT_EQ(weights.size(), vertices.size());
    ASSERT_EQ(indices.size(), vertices.size());
    // Exactly at the boundaries.
    EXPECT_EQ(weights[neck], cv::Vec4f(0.f, 1.f, 0.f, 0.f));
    EXPECT_EQ(weights[head], cv::Vec4f(0.f, 0.f, 1.f, 0.f));
    EXPECT_EQ(weights[chest], cv::Vec4f(1.f, 0.f, 0.f, 0.f));
    EXPECT_EQ(weights[aboveHead], cv::Vec4f(0.f, 0.f, 1.f, 0.f));
    EXPECT_EQ(weights[belowChest], cv::Vec4f(1.f, 0.f, 0.f, 0.f));
    // Half-way between neck and head.
    expectWeights(weights[midNeck], cv::Vec4f(0.f, 0.5f, 0.5f, 0.f), "mid-neck");
    // Half-way between chest and neck: within the neck radius (0.05) c = s = 0.5; at
    // 0.06 from the axis a = 1 + 0.01 / 0.025 = 1.4 and c = 0.5 (0.5 * 1.4 + 0.5) = 0.6.
    expectWeights(weights[nearShoulder], cv::Vec4f(0.5f, 0.5f, 0.f, 0.f), "near the axis");
    expectWeights(weights[farShoulder], cv::Vec4f(0.6f, 0.4f, 0.f, 0.f), "off the axis");
    // Joint indices 0, 1 and 2 match weight slots chest, neck and head; the eyes use 3 (left) and
    // 4 (right).
    EXPECT_EQ(indices[midNeck], cv::Vec4i(0, 1, 2, 0));
    // Eyes are bound rigidly, whatever their height gave them.
    for (size_t v = leftFirst; v < leftFirst + 422; ++v) {
        ASSERT_EQ(indices[v], cv::Vec4i(3, 0, 0, 0)) << v;
        ASSERT_EQ(weights[v], cv::Vec4f(1.f, 0.f, 0.f, 0.f)) << v;
    }
    for (size_t v = rightFirst; v < rightFirst + 422; ++v) {
        ASSERT_EQ(indices[v], cv::Vec4i(4, 0, 0, 0)) << v;
        ASSERT_EQ(weights[v], cv::Vec4f(1.f, 0.f, 0.f, 0.f)) << v;
    }
}

// Checks that computeSkeleton rebuilds the node list, discarding entries already present.
TEST_F(SkeletonTest, NodesFormTheFixedTable) {
    // Three junk nodes with bogus children; afterwards there must be exactly 8 nodes, none of them
    // left over.
    std::vector<vantor::Node> nodes(3);
    nodes[0].name = "old";
    nodes[0].children = {7, 7};
    std::vector<cv::Vec4i> indices;
    std::vector<cv::Vec4f> weights;
    vantor::computeSkeleton(vertices, faces, templateVertices, nodes, indices, weights);
    ASSERT_EQ(nodes.size(), 8u);
    const std::vector<std::string> names = {"root", "mesh", "skeleton", "chest", "neck", "head", "eyeLeft", "eyeRight"};
    // The skinned mesh (node 1) is no node's child: a root of the scene.
    const std::vector<std::vector<int>> children = {{2}, {}, {3}, {4}, {5}, {6, 7}, {}, {}};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(nodes[i].name, names[i]);
        EXPECT_EQ(nodes[i].children, children[i]) << i;
        // Nodes 3 to 7 are the joints; root, mesh and skeleton are not.
        EXPECT_EQ(nodes[i].isJoint, i >= 3) << i;
        EXPECT_EQ(nodes[i].mesh, i == 1 ? 0 : -1) << i;
        EXPECT_EQ(nodes[i].skin, i == 1 ? 0 : -1) << i;
        EXPECT_EQ(nodes[i].scale, cv::Point3f(1.f, 1.f, 1.f));
        EXPECT_EQ(cv::norm(nodes[i].pose.getRvec()), 0.0);
    }
    // World positions: the sum of the translations down the chain; the inverse bind
    // pose undoes them.
    auto translation = [](const PoseRT& pose) {
        const cv::Mat t = pose.getTvec();
        return cv::Point3d(t.at<double>(0), t.at<double>(1), t.at<double>(2));
    };
    const cv::Point3d chestPos = translation(nodes[3].pose);
    const cv::Point3d neckPos = chestPos + translation(nodes[4].pose);
    const cv::Point3d headPos = neckPos + translation(nodes[5].pose);
    const cv::Point3d leftPos = headPos + translation(nodes[6].pose);
    const cv::Point3d rightPos = headPos + translation(nodes[7].pose);
    EXPECT_LT(cv::norm(chestPos - cv::Point3d(fromNeckFrame(cv::Point3f(0.f, 0.1f, 0.f)))), 1e-6);
    EXPECT_LT(cv::norm(neckPos - cv::Point3d(fromNeckFrame(cv::Point3f(0.f, 0.2f, 0.f)))), 1e-6);
    EXPECT_LT(cv::norm(headPos - cv::Point3d(fromNeckFrame(cv::Point3f(0.f, 0.3f, 0.f)))), 1e-6);
    EXPECT_LT(cv::norm(leftPos - cv::Point3d(fromNeckFrame(cv::Point3f(0.03f, 0.35f, 0.08f)))), 1e-5);
    EXPECT_LT(cv::norm(rightPos - cv::Point3d(fromNeckFrame(cv::Point3f(-0.03f, 0.35f, 0.08f)))), 1e-5);
    const std::vector<cv::Point3d> world = {chestPos, neckPos, headPos, leftPos, rightPos};
    for (size_t i = 0; i < 5; ++i) {
        // Each inverse bind translation is the negated world position, so their sum must vanish.
        EXPECT_LT(cv::norm(translation(nodes[i + 3].inverseBindPose) + world[i]), 1e-6) << i;
    }
    // root, mesh and skeleton add no offset, so the chest's translation alone gives its world
    // position.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(nodes[i].pose.getTvec()), 0.0);
}

// Pre-filled index entries (vertices 0 and 1, head and chest) stay as given. Weights are
// overwritten, and vertices past the old size get computed indices.
TEST_F(SkeletonTest, ExistingEntriesKeepTheirSlots) {
    std::vector<vantor::Node> nodes;
    std::vector<cv::Vec4i> indices = {cv::Vec4i(9, 9, 9, 9), cv::Vec4i(9, 9, 9, 9)};
    std::vector<cv::Vec4f> weights = {cv::Vec4f(7, 7, 7, 7), cv::Vec4f(7, 7, 7, 7)};
    vantor::computeSkeleton(vertices, faces, templateVertices, nodes, indices, weights);
    EXPECT_EQ(indices[head], cv::Vec4i(9, 9, 9, 9));
    EXPECT_EQ(weights[head], cv::Vec4f(0.f, 0.f, 1.f, 0.f));
    EXPECT_EQ(indices[midNeck], cv::Vec4i(0, 1, 2, 0));
}

// Each case expects computeSkeleton to stop on a check whose message contains the given text.
TEST_F(SkeletonTest, WrongEyesAndTemplatesFailTheirChecks) {
    std::vector<vantor::Node> nodes;
    std::vector<cv::Vec4i> indices;
    std::vector<cv::Vec4f> weights;
    // One eyeball only (the right one's faces dropped).
    Faces oneEye(faces.begin(), faces.begin() + 840);
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeSkeleton(vertices, oneEye, templateVertices, nodes, indices, weights); },
        "Check failed: leftEyeExists"));
    // A third eyeball far on the left moves the mid-line (x 0.0667) past both others,
    // which then both count as right eyes.
    std::vector<cv::Point3f> threeVertices = vertices;
    Faces threeFaces = faces;
    addEyeball(fromNeckFrame(cv::Point3f(0.2f, 0.35f, 0.08f)), threeVertices, threeFaces);
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeSkeleton(threeVertices, threeFaces, templateVertices, nodes, indices, weights); },
        "Check failed: !rightEyeExists"));
    // No eyeball at all.
    Faces noEyes = {faces.back()};
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeSkeleton(vertices, noEyes, templateVertices, nodes, indices, weights); },
        "Check failed: leftEyeExists"));
    // Head landmark below the chest landmark.
    std::vector<cv::Point3f> swapped = templateVertices;
    // Swapping the landmarks puts the head marker below the chest marker.
    std::swap(swapped[2309], swapped[2477]);
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeSkeleton(vertices, faces, swapped, nodes, indices, weights); },
        "headMinY > neckMinY"));
    // A template too short to hold the landmarks.
    std::vector<cv::Point3f> shortTemplate(templateVertices.begin(), templateVertices.begin() + 2477);
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeSkeleton(vertices, faces, shortTemplate, nodes, indices, weights); },
        "lacks its landmark vertices"));
}

}  // namespace
