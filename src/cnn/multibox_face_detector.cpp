// The multi-box face detector: network, anchor decoding, weighted suppression.
#include "cnn/multibox_face_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cnn/layers.h"
#include "cnn/network_cost.h"
#include "cnn/runner_frame.h"
#include "compute/tensor_kernels.h"
#include "core/check.h"
#include "core/filenames.h"
#include "resources/resource_manager.h"

namespace vantor {

namespace {

using namespace cnn_detail;

// Number of layer records the network must have: layer 0, then 16 depthwise/convolution pairs
// (layers 1 to 32), then the four head convolutions 33 to 36.
constexpr uint64_t kLayerCount = 37;
// Floats reserved up front for each of the first two work buffers: 128 x 128 x 8 + 64 = 131136.
constexpr uint64_t kWorkBuffer = 128 * 128 * 8 + 64;  // floats
constexpr int kValuesPerAnchor = 16;
// Index of the first anchor of the 8 x 8 grid: the 16 x 16 grid's anchors fill indices 0 to 511
// ahead of it.
constexpr int kFineAnchors = 512;  // 16 x 16 cells, 2 anchors each

uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Anchors in the order the heads are gathered: the 16-grid first, then the 8-grid; within a grid
// by row, then column, then the anchor in the cell. So anchor (y*g + x)*perCell + a of a grid
// follows that grid's start. Each anchor stores centre x, centre y, width, height in units of the
// square image, with width and height 1. Example: g = 16, x = 0, y = 0 gives centre (0.03125,
// 0.03125).
struct AnchorTable {
    float values[kMultiBoxAnchors][4];
    AnchorTable() {
        int i = 0;
        for (const int g : {16, 8}) {
            const int perCell = g == 16 ? 2 : 6;
            for (int y = 0; y < g; ++y)
                for (int x = 0; x < g; ++x)
                    for (int a = 0; a < perCell; ++a, ++i) {
                        values[i][0] = (x + 0.5f) / g;
                        values[i][1] = (y + 0.5f) / g;
                        values[i][2] = 1.0f;
                        values[i][3] = 1.0f;
                    }
        }
    }
};

// Built once on first use; a function-local static is initialised once even when several threads
// call it.
const AnchorTable& anchors() {
    static const AnchorTable table;
    return table;
}

// A head layer must give `perCell` anchors' values on a g x g grid.
void checkHead(const net_layer& L, int index, int g, int channels) {
    // A head layer is rejected unless its output is exactly `channels` planes of g x g, which the
    // gathering in run indexes directly.
    CHECK(L.out_w == g && L.out_h == g && L.out_c == channels)
        << "Head layer " << index << " gives " << L.out_c << " planes of " << L.out_w << "x" << L.out_h
        << " where the anchors need " << channels << " planes of " << g << "x" << g;
}

// Negative for a box whose corners are flipped one way; decode stores corners ordered, so its
// boxes never are.
float area(const MBDetection& d) { return (d.box[2] - d.box[0]) * (d.box[3] - d.box[1]); }

float iou(const MBDetection& a, const MBDetection& b) {
    const float w = std::max(0.0f, std::min(a.box[2], b.box[2]) - std::max(a.box[0], b.box[0]));
    const float h = std::max(0.0f, std::min(a.box[3], b.box[3]) - std::max(a.box[1], b.box[1]));
    const float I = w * h;
    // With two zero-area boxes this is 0/0, a NaN, which fails the `> threshold` test in
    // WeightedNMS, so such boxes are not merged.
    return I / (area(a) + area(b) - I);
}

}  // namespace

// Four floats (centre x, centre y, width, height) of anchor i; i is not range-checked.
const float* multibox_anchor(int i) { return anchors().values[i]; }

MultiBoxFaceDetector::MultiBoxFaceDetector(const char*, const char*, float scoreClip, float minScore,
                                           float nmsThreshold, float minBoxSize)
    : scoreClip(scoreClip), minScore(minScore), nmsThreshold(nmsThreshold), minBoxSize(minBoxSize) {
    // The two path arguments go unused; the network always comes from this resource.
    const std::string name = filenames::faceAnalysisResourcesFolder + "/blazeFace16.bin";
    std::unique_ptr<Resource> networkResource = ResourceManager::getInstance()->getResource(name);
    CHECK(networkResource->good()) << name;
    read_net(networkResource->getStream(), net, nullptr, 1, name);
    CHECK_EQ(net.size, kLayerCount) << "Network " << name << " does not have the detector's layer count";
    // Each block's convolution reads its depthwise layer's output.
    network_plan plan;
    plan.reads(0, 3, 128, 128);
    // Convolution 2i+2 reads the output of depthwise layer 2i+1 for each of the 16 blocks.
    for (uint64_t i = 0; i < 16; ++i) plan.after(2 * i + 2, 2 * i + 1);
    check_network_cost(net.data, net.size, name, plan);
    // Score heads give 2 and 6 planes, one per anchor of a cell; regression heads give 16 planes
    // per anchor.
    checkHead(net[33], 33, 16, 2);
    checkHead(net[34], 34, 8, 6);
    checkHead(net[35], 35, 16, 2 * kValuesPerAnchor);
    checkHead(net[36], 36, 8, 6 * kValuesPerAnchor);
}

MultiBoxFaceDetector::~MultiBoxFaceDetector() = default;

// Pads the image with black to a centred square of side max(rows, cols), then resizes it
// bilinearly to the 128 x 128 network input. Example: 640 x 480 gives side 640, offsetY 80,
// offsetX 0. The returned offsets and side map normalised results back to image pixels.
cv::Mat MultiBoxFaceDetector::prepare_image(cv::Mat& image, float& offsetX, float& offsetY, float& side) {
    CHECK(!image.empty() && image.type() == CV_8UC3) << "Face detector takes a non-empty 8-bit colour image";
    const int s = std::max(image.rows, image.cols);
    cv::Mat square = cv::Mat::zeros(s, s, CV_8UC3);
    int ox = 0, oy = 0;
    if (image.rows < image.cols)
        oy = (image.cols - image.rows) / 2;
    else
        ox = (image.rows - image.cols) / 2;
    image.copyTo(square(cv::Rect(ox, oy, image.cols, image.rows)));
    cv::Mat input;
    cv::resize(square, input, cv::Size(128, 128), 0, 0, cv::INTER_LINEAR);
    offsetX = static_cast<float>(ox);
    offsetY = static_cast<float>(oy);
    side = static_cast<float>(s);
    return input;
}

int MultiBoxFaceDetector::run(cv::Mat& image, fvec<MBDetection>& detections) {
    float offsetX = 0, offsetY = 0, side = 0;
    const cv::Mat input = prepare_image(image, offsetX, offsetY, side);
    work[0].size = 0;
    work[1].size = 0;
    for (fvec<float>& w : work) w.reserve_for_overwrite(kWorkBuffer);
    prepare_input(input, work[1]);

    // note: with the blocked kernels every tensor between layer 0 and the heads is
    // channel-blocked, so each holds up8(channels) planes
    const bool b = blocked_kernels();
    net_layer* N = net.data;
    auto room = [&](const net_layer& L) { return up8(u(L.out_c)) * u(L.out_w) * u(L.out_h); };
    if (b) work[0].reserve_for_overwrite(room(N[0]));
    // Layer 0 with leaky slope 0, a plain rectifier; flag 4 makes it write channel-blocked for the
    // blocked kernels.
    conv(N + 0, work[1], work[0], b ? 4 : 0, true, 0.0f);

    fvec<float>* X = &work[0];
    fvec<float>* T = &work[1];
    fvec<float>* Y = &work[2];
    // Each block is depthwise convolution d (bias only), convolution p, then the block input added
    // back (max-pooled 2 x 2 when the stride is 2) and a rectifier.
    for (int i = 0; i < 16; ++i) {
        net_layer* d = N + 2 * i + 1;
        const net_layer* p = N + 2 * i + 2;
        const int64_t s = d->stride_x;
        CHECK(s == 1 || s == 2) << "Block " << i << " has stride " << s;
        // The addition needs at least as many output channels as input ones and the output extents
        // equal to the input's divided by the stride. Example: 64 x 64 at stride 2 must give 32 x
        // 32.
        CHECK(d->in_c <= p->out_c && p->out_w == d->in_w / s && p->out_h == d->in_h / s)
            << "Block " << i << " gives " << p->out_c << " planes of " << p->out_w << "x" << p->out_h
            << ", which its input of " << d->in_c << " planes of " << d->in_w << "x" << d->in_h
            << " cannot be added to";
        depth_conv(d, *X, *T, 0, b ? 3 : 0, 0.2f);
        if (b) Y->reserve(room(*p));
        conv(p, *T, *Y, b ? 5 : 0, false);
        if (b) {
            X->reserve(up8(u(p->out_c)) * u(d->in_w) * u(d->in_h));
            maxpool_pad_add_relu8(Y->data, X->data, u(d->in_c), u(p->out_c), u(d->in_w), u(d->in_h), u(s));
        } else {
            if (s == 2) {
                max_pooling(X->data, Y->data, u(d->in_c), u(d->in_w), u(d->in_h), true);
            } else {
                // output channels beyond the input's get nothing added
                for (uint64_t j = 0; j < X->size; ++j) Y->data[j] += X->data[j];
            }
            vector_relu(Y->data, Y->size, 0.0f);
        }
        // The output of the 11th block is kept for the 16 x 16 heads before the rotation reuses
        // its buffer.
        if (i == 10) copy_with_room(*Y, features, b ? room(*p) : Y->size);
        // Rotates the three buffers: the output becomes the next input, and the old input, no
        // longer read, becomes the next depthwise output.
        fvec<float>* oldX = X;
        X = Y;
        Y = T;
        T = oldX;
    }

    // Heads: scores and regressions of both grids, gathered in anchor order.
    scores.resize(kMultiBoxAnchors);
    regressions.resize(uint64_t{kMultiBoxAnchors} * kValuesPerAnchor);
    struct Head {
        int scoreLayer, regressionLayer, firstAnchor, perCell;
        fvec<float>* input;
    };
    // Head input: the saved 11th-block output for the 16 x 16 grid, the last block output for the
    // 8 x 8 grid.
    const Head heads[2] = {{33, 35, 0, 2, &features}, {34, 36, kFineAnchors, 6, X}};
    for (const Head& h : heads) {
        const uint64_t P = u(N[h.scoreLayer].out_w) * u(N[h.scoreLayer].out_h), A = u(h.perCell);
        conv(N + h.scoreLayer, *h.input, *T, b ? 1 : 0, false);
        for (uint64_t p = 0; p < P; ++p)
            for (uint64_t a = 0; a < A; ++a) scores.data[u(h.firstAnchor) + A * p + a] = T->data[a * P + p];
        conv(N + h.regressionLayer, *h.input, *T, b ? 1 : 0, false);
        for (uint64_t p = 0; p < P; ++p)
            for (uint64_t a = 0; a < A; ++a)
                for (uint64_t j = 0; j < kValuesPerAnchor; ++j)
                    regressions.data[(u(h.firstAnchor) + A * p + a) * kValuesPerAnchor + j] =
                        T->data[(kValuesPerAnchor * a + j) * P + p];
    }
    return decode(scores.data, regressions.data, offsetX, offsetY, side, detections);
}

int MultiBoxFaceDetector::decode(const float* rawScores, const float* rawRegressions, float offsetX, float offsetY,
                                 float side, fvec<MBDetection>& detections) {
    detections.clear();
    const float minArea = minBoxSize * minBoxSize;
    for (int i = 0; i < kMultiBoxAnchors; ++i) {
        // Clipped to plus or minus scoreClip, then a logistic function; the negated test also
        // drops a NaN confidence.
        const float v = std::max(-scoreClip, std::min(scoreClip, rawScores[i]));
        const float c = 1.0f / (1.0f + std::exp(-v));
        if (!(c >= minScore)) continue;
        const float* anchor = multibox_anchor(i);
        const float* r = rawRegressions + uint64_t(i) * kValuesPerAnchor;
        // 0.0078125 is 1/128, so regressions in input pixels become fractions of the square,
        // scaled by the anchor size. Example: anchor centre 0.03125 and r[0] = 4 give x = 0.0625.
        const float sx = anchor[2] * 0.0078125f, sy = anchor[3] * 0.0078125f;
        const float x = r[0] * sx + anchor[0], y = r[1] * sy + anchor[1];
        const float hw = 0.5f * r[2] * sx, hh = 0.5f * r[3] * sy;
        const float x1 = x - hw, y1 = y - hh, x2 = x + hw, y2 = y + hh;
        // note: the tests use the corners as decoded; a box flipped both ways has a
        // positive area and stays, one flipped one way only is dropped
        const float a = (y2 - y1) * (x2 - x1);
        // Areas are in units of the square, so minBoxSize is a fraction of its side; top-left
        // corners must lie in [-0.2, 1].
        if (a > 1.5f || a < minArea || x1 < -0.2f || x1 > 1.0f || y1 < -0.2f || y1 > 1.0f) continue;
        MBDetection& d = *detections.append(1);
        d.score = c;
        d.box[0] = std::min(x1, x2);
        d.box[1] = std::min(y1, y2);
        d.box[2] = std::max(x1, x2);
        d.box[3] = std::max(y1, y2);
        for (int k = 0; k < 6; ++k) {
            // Six keypoints, each an (x, y) pair at r[4..15], decoded like the box centre.
            d.keypoints[2 * k] = r[4 + 2 * k] * sx + anchor[0];
            d.keypoints[2 * k + 1] = r[5 + 2 * k] * sy + anchor[1];
        }
    }
    // MBDetection's own ordering decides which detection seeds each merged group.
    std::sort(detections.data, detections.data + detections.size);
    const int n = WeightedNMS(detections, nmsThreshold);
    for (int i = 0; i < n; ++i) {
        MBDetection& d = detections[static_cast<size_t>(i)];
        float* points[8] = {d.box, d.box + 2};
        for (int k = 0; k < 6; ++k) points[2 + k] = d.keypoints + 2 * k;
        for (float* pt : points) {
            // From the normalised square back to image pixels. Example: side 640, offsetY 80, y =
            // 0.5 gives 240.
            pt[0] = pt[0] * side - offsetX;
            pt[1] = pt[1] * side - offsetY;
        }
    }
    return n;
}

// Groups greedily: the first untaken detection is a seed. It takes every later untaken one whose
// IoU with the seed itself exceeds the threshold. The group becomes one detection with box and
// keypoints averaged by score and the mean score; detections keep only the merged ones.
int MultiBoxFaceDetector::WeightedNMS(fvec<MBDetection>& detections, float threshold) {
    const uint64_t n = detections.size;
    std::vector<char> taken(n, 0);
    fvec<MBDetection> result;
    uint64_t seed = 0;
    for (;;) {
        while (seed < n && taken[seed]) ++seed;
        if (seed == n) break;
        const MBDetection s = detections[seed];
        float S = 0, sums[16] = {};
        int m = 0;
        for (uint64_t i = seed; i < n; ++i) {
            if (taken[i]) continue;
            const MBDetection& d = detections[i];
            // The seed joins its own group regardless of IoU, so m is at least 1.
            if (i != seed && !(iou(s, d) > threshold)) continue;
            S += d.score;
            for (int k = 0; k < 4; ++k) sums[k] += d.score * d.box[k];
            for (int k = 0; k < 12; ++k) sums[4 + k] += d.score * d.keypoints[k];
            taken[i] = 1;
            ++m;
        }
        MBDetection& merged = *result.append(1);
        merged.score = S * (1.0f / static_cast<float>(m));
        const float inv = 1.0f / S;
        for (int k = 0; k < 4; ++k) merged.box[k] = sums[k] * inv;
        for (int k = 0; k < 12; ++k) merged.keypoints[k] = sums[4 + k] * inv;
    }
    detections.swap(result);
    return static_cast<int>(detections.size);
}

}  // namespace vantor
