// Network file reader: layout of the records, weight repacking, reference data and
// broken files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/network.h"
#include "cnn_fixtures.h"
#include "resources/resource.h"
#include "test_support.h"

namespace {

using cnn_test::Record;
using vantor::fvec;
using vantor::net_layer;

TEST(Fvec, GrowthRulesAddAndSwap) {
    fvec<float> a;
    a.append(3);
    EXPECT_EQ(a.capacity, 3u);  // an empty array grows to exactly what is appended
    a.append(1);
    EXPECT_EQ(a.capacity, 16u);  // aligned storage: max(2*3, 4, 16)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % 64, 0u);
    fvec<float> plain(1);
    plain.append(3);
    plain.append(1);
    EXPECT_EQ(plain.capacity, 6u);  // plain storage: max(2*3, 4, 2)

    fvec<float> src;
    src.resize(2);
    src[0] = 5;
    src[1] = 6;
    a.resize(1);
    a[0] = 1;
    a.add(src);
    fvec<float> zeros;
    zeros.size = 2;  // null data: add appends that many zeros
    a.add(zeros);
    zeros.size = 0;
    ASSERT_EQ(a.size, 5u);
    EXPECT_EQ(std::vector<float>(a.data, a.data + 5), (std::vector<float>{1, 5, 6, 0, 0}));

    a.resize(40);  // max(2*16, 40)
    EXPECT_EQ(a.capacity, 40u);
    float* const d = a.data;
    a.swap(plain);
    EXPECT_EQ(plain.data, d);
    EXPECT_EQ(plain.kind, 0);
    EXPECT_EQ(a.kind, 1);
    a.clear();
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.capacity, 0u);
}

TEST(ReadNet, ConvolutionIsPackedInEightChannelGroups) {
    // out_c 12 is packed as 16 channels, 12..15 zero; the bias keeps 12 values and 4 zeros.
    Record r = cnn_test::convRecord(3, 12, 3, 6, 5, 1, 1, 7);
    std::vector<float> w(static_cast<size_t>(r.weightCount()));
    std::memcpy(w.data(), r.weights.data(), r.weights.size());
    fvec<net_layer> net;
    cnn_test::readNetwork(r.bytes(), net);
    ASSERT_EQ(net.size, 1u);
    const net_layer& L = net[0];
    EXPECT_EQ(L.k_block, 288);
    EXPECT_EQ(L.weights.size, 12u * 27 * 4);
    ASSERT_GE(L.weights.capacity, 16u * 27 * 4);
    for (uint64_t oc = 0; oc < 16; ++oc)
        for (uint64_t k = 0; k < 27; ++k)
            EXPECT_EQ(cnn_test::packedAt<float>(L, oc, k), oc < 12 ? w[oc * 27 + k] : 0.0f) << oc << " " << k;
    ASSERT_EQ(L.bias.size, 12u);
    ASSERT_GE(L.bias.capacity, 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(L.bias[i], i < 12 ? r.bias[i] : 0.0f);
    EXPECT_EQ(L.in_w, 6);
    EXPECT_EQ(L.in_h, 5);
    EXPECT_EQ(L.stride_x, 1);
    EXPECT_EQ(L.precision, 0);
}

TEST(ReadNet, QuantisedWeightsArePackedAcrossSeveralBlocks) {
    // 1x1 kernel over 300 input channels: K blocks of 256 and 44.
    for (int precision : {1, 2}) {
        Record r = cnn_test::convRecord(300, 9, 1, 2, 2, 1, 0, 3);
        r.precision = precision;
        r.lo = -1;
        r.hi = 1;
        const size_t n = static_cast<size_t>(r.weightCount());
        r.weights.clear();
        for (size_t i = 0; i < n; ++i) {
            const uint32_t q = static_cast<uint32_t>(i * 7919u) % (precision == 1 ? 256u : 65536u);
            r.weights.append(reinterpret_cast<const char*>(&q), precision);
        }
        fvec<net_layer> net;
        cnn_test::readNetwork(r.bytes(), net);
        ASSERT_EQ(net.size, 1u);
        const net_layer& L = net[0];
        EXPECT_EQ(L.k_block, 256);
        EXPECT_EQ(L.quant_range[0], -1.0f);
        EXPECT_EQ(L.quant_range[1], 1.0f);
        for (uint64_t oc = 0; oc < 16; ++oc)
            for (uint64_t k = 0; k < 300; ++k) {
                const uint32_t expect =
                    oc < 9 ? static_cast<uint32_t>((oc * 300 + k) * 7919u) % (precision == 1 ? 256u : 65536u) : 0u;
                const uint32_t got = precision == 1 ? cnn_test::packedAt<uint8_t>(L, oc, k)
                                                    : cnn_test::packedAt<uint16_t>(L, oc, k);
                ASSERT_EQ(got, expect) << precision << " " << oc << " " << k;
            }
    }
}

TEST(ReadNet, DenseGroupedAndPerChannelLayersKeepFileOrder) {
    Record dense;
    dense.kernel_h = -1;
    dense.kernel_w = 0;
    dense.in_c = 2;
    dense.in_w = 3;
    dense.in_h = 1;
    dense.out_c = 5;
    dense.groups = 1;  // never packed, whatever its groups
    dense.setFloatWeights(cnn_test::randomValues(30, 1));
    dense.bias = cnn_test::randomValues(5, 2);

    Record grouped = cnn_test::convRecord(4, 6, 3, 4, 4, 1, 1, 3);
    grouped.groups = 2;
    grouped.setFloatWeights(cnn_test::randomValues(6 * 4 * 9 / 2, 4));

    Record perChannel = cnn_test::convRecord(5, 1, 3, 4, 4, 1, 1, 5);
    perChannel.groups = -1;
    perChannel.withPrecision = false;  // no precision record even in a quantised file
    perChannel.bias = cnn_test::randomValues(5, 6);  // one per input channel

    fvec<net_layer> net;
    cnn_test::readNetwork(dense.bytes() + grouped.bytes() + perChannel.bytes(), net);
    ASSERT_EQ(net.size, 3u);
    const Record* recs[] = {&dense, &grouped, &perChannel};
    for (int i = 0; i < 3; ++i) {
        const net_layer& L = net[i];
        EXPECT_EQ(L.k_block, 0) << i;
        ASSERT_EQ(L.weights.size, recs[i]->weights.size()) << i;
        EXPECT_EQ(std::memcmp(L.weights.data, recs[i]->weights.data(), L.weights.size), 0) << i;
        ASSERT_EQ(L.bias.size, recs[i]->bias.size()) << i;
        EXPECT_EQ(std::vector<float>(L.bias.data, L.bias.data + L.bias.size), recs[i]->bias) << i;
    }
}

TEST(ReadNet, UnquantisedFilesHaveNoPrecisionRecords) {
    Record a = cnn_test::convRecord(2, 3, 3, 4, 4, 1, 1, 1), b = cnn_test::convRecord(3, 2, 1, 4, 4, 1, 0, 2);
    a.withPrecision = b.withPrecision = false;
    fvec<net_layer> net;
    cnn_test::readNetwork(a.bytes() + b.bytes(), net, 0);
    ASSERT_EQ(net.size, 2u);
    EXPECT_EQ(net[1].in_c, 3);
    EXPECT_EQ(net[1].bias[1], b.bias[1]);
}

TEST(ReadNet, EmptyStreamGivesNoLayers) {
    fvec<net_layer> net;
    cnn_test::readNetwork("", net);
    EXPECT_EQ(net.size, 0u);
}

TEST(ReadNet, BlockLengthRule) {
    struct Case {
        int64_t kh, kw;
        int32_t deform_groups, in_c;
        int64_t expect;
    } cases[] = {
        {3, 3, 1, 16, 288}, {1, 1, 1, 16, 256}, {4, 4, 0, 16, 256}, {7, 7, 1, 16, 392},
        {3, 3, 4, 512, 288},   // 1152 -> 576 -> 288
        {1, 1, 2, 1040, 520},  // above 511 but not a multiple of 16: stays
        {3, 3, 2, 64, 288},    // 32*9, already below 512
    };
    for (const Case& c : cases) {
        net_layer L;
        L.kernel_h = c.kh;
        L.kernel_w = c.kw;
        L.deform_groups = c.deform_groups;
        L.in_c = c.in_c;
        EXPECT_EQ(vantor::packing_block_length(L), c.expect) << c.kh << "x" << c.kw << " dg " << c.deform_groups;
    }
}

TEST(ReadNet, ReferenceInputsAndTheirCheck) {
    Record a = cnn_test::convRecord(2, 3, 3, 2, 2, 1, 1, 1);
    Record d = cnn_test::convRecord(3, 3, 3, 2, 2, 1, 1, 2);
    d.no_reference = 1;  // takes nothing from the reference file
    Record b = cnn_test::convRecord(9, 2, 1, 1, 2, 1, 0, 3);
    std::string ref;
    for (int i = 0; i < 8; ++i) cnn_test::putF32(ref, static_cast<float>(i));
    for (int i = 0; i < 18; ++i) cnn_test::putF32(ref, static_cast<float>(100 + i));
    fvec<net_layer> net;
    cnn_test::readNetwork(a.bytes() + d.bytes() + b.bytes(), net, 1, &ref);
    ASSERT_EQ(net.size, 3u);
    EXPECT_EQ(net[0].reference.size, 8u);
    EXPECT_EQ(net[1].reference.size, 0u);
    ASSERT_EQ(net[2].reference.size, 18u);
    EXPECT_EQ(net[2].reference[17], 117.0f);
    vantor::l0 = net.data;

    // Planar input off by 0.5 in one value.
    fvec<float> x;
    x.resize(8);
    for (int i = 0; i < 8; ++i) x[i] = static_cast<float>(i);
    x[5] += 0.5f;
    testing::internal::CaptureStdout();
    vantor::check_layer_input(x, net[0], 0);
    vantor::check_layer_input(x, net[1], 0);  // no reference: prints nothing
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "conv 0, maxd = 0.5\n");

    // Channel-blocked input of 9 channels x 2 pixels: channel c, pixel p at
    // (c - c%8)*2 + 8p + c%8; channel 8 of pixel 1 is off by 2.
    fvec<float> xb;
    xb.resize(16 * 2);
    for (int c = 0; c < 9; ++c)
        for (int p = 0; p < 2; ++p) xb[(c - c % 8) * 2 + 8 * p + c % 8] = static_cast<float>(100 + c * 2 + p);
    xb[(8 - 0) * 2 + 8 * 1 + 0] += 2.0f;
    testing::internal::CaptureStdout();
    vantor::check_layer_input(xb, net[2], 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "conv 2, maxd = 2\n");
    vantor::l0 = nullptr;
}

TEST(ReadNet, QuantizefRoundsToLevelCentres) {
    std::vector<float> v = {0.0f, 1.0f, 0.3f, 0.999f};
    vantor::quantizef(v.data(), v.size());
    const double step = static_cast<float>(1.00001 / 256);
    for (float x : v) {
        const double level = (x - 0.5 * step) / step;
        EXPECT_NEAR(level, std::round(level), 1e-3) << x;
    }
    EXPECT_NEAR(v[0], 0.5 * step, 1e-7);
    EXPECT_NEAR(v[1], 255.5 * step, 1e-6);
    std::vector<float> same = {2.0f, 2.0f};
    vantor::quantizef(same.data(), same.size());
    EXPECT_EQ(same, (std::vector<float>{2.0f, 2.0f}));
}

// A quantised file of three layers, and where each of its records' parts begins.
struct GoodFile {
    std::string bytes;
    std::vector<size_t> cuts;  // offsets strictly inside a record or at its parts' boundaries
    std::vector<size_t> ends;  // record ends
};

GoodFile goodFile() {
    Record a = cnn_test::convRecord(3, 4, 3, 4, 4, 1, 1, 1);
    Record pc = cnn_test::convRecord(4, 1, 3, 4, 4, 1, 1, 2);
    pc.groups = -1;
    pc.withPrecision = false;
    pc.bias = cnn_test::randomValues(4, 3);
    Record fc;
    fc.kernel_h = -1;
    fc.in_c = 4;
    fc.in_w = fc.in_h = 4;
    fc.out_c = 3;
    fc.precision = 1;
    fc.lo = -1;
    fc.hi = 1;
    fc.weights.assign(4 * 16 * 3, '\x7f');
    fc.bias = {1, 2, 3};
    GoodFile g;
    for (const Record* r : {&a, &pc, &fc}) {
        const size_t start = g.bytes.size();
        const size_t head = r->withPrecision ? 120 : 108;
        for (size_t at : {start + 40, start + 80, start + 100, start + 108, start + head, start + head + 1,
                          start + head + r->weights.size(), start + head + r->weights.size() + 2})
            if (at < start + r->bytes().size() && (at <= start + 108 || r->withPrecision || at >= start + head))
                g.cuts.push_back(at);
        g.bytes += r->bytes();
        g.ends.push_back(g.bytes.size());
    }
    return g;
}

TEST(ReadNet, TruncationInsideAnyRecordIsRefused) {
    const GoodFile g = goodFile();
    fvec<net_layer> net;
    cnn_test::readNetwork(g.bytes, net);
    ASSERT_EQ(net.size, 3u);
    for (size_t cut : g.cuts) {
        fvec<net_layer> partial;
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { cnn_test::readNetwork(g.bytes.substr(0, cut), partial); },
                                                "Network file ends inside the"))
            << "cut at " << cut;
    }
    // A file cut at a record's end is a shorter network.
    for (size_t i = 0; i < g.ends.size(); ++i) {
        fvec<net_layer> shorter;
        cnn_test::readNetwork(g.bytes.substr(0, g.ends[i]), shorter);
        EXPECT_EQ(shorter.size, i + 1);
    }
}

TEST(ReadNet, BrokenCountsAreRefused) {
    struct Case {
        const char* name;
        void (*edit)(Record&);
        const char* message;
    } cases[] = {
        {"more output channels than data", [](Record& r) { r.out_c = 1 << 20; }, "ends inside the weights"},
        {"more input channels than data", [](Record& r) { r.in_c = 100000; }, "ends inside the weights"},
        {"dense count larger than the data",
         [](Record& r) {
             r.kernel_h = -1;
             r.in_w = r.in_h = 1000;
         },
         "ends inside the weights"},
        {"count beyond 32 bits", [](Record& r) { r.in_c = 1 << 30; }, "out of range"},
        {"negative input channels", [](Record& r) { r.in_c = -3; }, "negative size"},
        {"negative output channels", [](Record& r) { r.out_c = -1; }, "negative size"},
        {"negative width", [](Record& r) { r.in_w = -8; }, "negative size"},
        {"negative kernel", [](Record& r) { r.kernel_w = -3; }, "has kernel"},
        {"empty kernel", [](Record& r) { r.kernel_h = 0; }, "has kernel"},
        {"bias larger than the data without input channels",
         [](Record& r) {
             r.in_c = 0;
             r.out_c = 0x7fffffff;
         },
         "ends inside the bias of layer 0: 8589934588 bytes needed"},
        {"huge kernel without input channels",
         [](Record& r) {
             r.in_c = 0;
             r.kernel_h = int64_t{1} << 35;
             r.kernel_w = int64_t{1} << 56;
         },
         "has kernel"},
        {"input tensor beyond 32 bits",
         [](Record& r) {
             r.in_w = r.in_h = r.out_w = r.out_h = 1 << 15;
         },
         "has a tensor beyond 2^31 - 1 values (in 3x32768x32768"},
        {"planes beyond 32 bits without channels",
         [](Record& r) {
             r.in_c = 0;
             r.in_w = r.in_h = r.out_w = r.out_h = 1 << 20;
         },
         "has a tensor beyond 2^31 - 1 values"},
        {"unknown precision", [](Record& r) { r.precision = 3; }, "unknown weight precision 3"},
        {"negative precision", [](Record& r) { r.precision = -1; }, "unknown weight precision -1"},
        {"more offset groups than channels", [](Record& r) { r.deform_groups = 8; }, "offset groups"},
    };
    for (const Case& c : cases) {
        Record r = cnn_test::convRecord(3, 4, 3, 4, 4, 1, 1, 1);
        c.edit(r);
        fvec<net_layer> net;
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { cnn_test::readNetwork(r.bytes(), net); }, c.message))
            << c.name;
    }
}

// The body of the death test below: a few hundred bytes that declare an 8 GiB bias,
// read with 256 MiB of address space to spare. The reader must refuse the size from
// the bytes present (its check line names them) without asking for the memory first:
// that would fail the allocation check instead, and where the memory is granted lazily
// the read that follows would give the same message as the refusal.
void readHugeBiasWithLittleMemory() {
    Record r = cnn_test::convRecord(3, 4, 3, 4, 4, 1, 1, 1);
    r.in_c = 0;
    r.out_c = 0x7fffffff;
    const std::string bytes = r.bytes();
    vantor_test::limitAddressSpace(size_t{256} << 20);
    try {
        fvec<net_layer> net;
        cnn_test::readNetwork(bytes, net);
    } catch (const std::exception&) {
        _exit(0);
    }
    _exit(1);
}

TEST(ReadNet, BiasSizeIsRefusedBeforeItIsAllocated) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readHugeBiasWithLittleMemory(), ::testing::ExitedWithCode(0),
                "ends inside the bias of layer 0: 8589934588 bytes needed");
}

// The body of the death test below: an array of 64 MiB of the given storage kind grows
// for overwriting to hold 96 MiB (128 MiB allocated, twice its capacity) with 96 MiB
// of address space to spare: its storage is freed before the larger one is allocated,
// where a copy of its contents would hold both.
void growArrayForOverwriteWithLittleMemory(int32_t kind) {
    fvec<float> a(kind);
    a.resize(size_t{16} << 20);
    vantor_test::limitAddressSpace(size_t{96} << 20);
    a.resize_for_overwrite(size_t{24} << 20);
    a.data[a.size - 1] = 1.0f;
    _exit(a.size == size_t{24} << 20 && a.capacity == size_t{32} << 20 && a.kind == kind ? 0 : 1);
}

TEST(Fvec, GrowingForOverwriteNeverHoldsTheOldStorage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int32_t kind : {0, 1}) {
        SCOPED_TRACE(kind == 0 ? "aligned storage" : "plain storage");
        EXPECT_EXIT(growArrayForOverwriteWithLittleMemory(kind), ::testing::ExitedWithCode(0), "");
    }
}

// The body of the death test below: a network of 128 MiB of 8-bit weights held by an
// in-memory resource (as a packed network is once inflated), read from the resource's
// stream with 192 MiB of address space to spare: room for the layer's own weights, not
// for a second copy of the resource as well.
void readLargeNetworkFromItsResource() {
    constexpr int32_t kOutputs = 32768;
    Record dense;
    dense.kernel_h = -1;
    dense.kernel_w = 0;
    dense.in_c = 4096;
    dense.in_w = dense.in_h = 1;
    dense.out_c = kOutputs;
    dense.precision = 1;
    dense.weights.assign(static_cast<size_t>(dense.weightCount()), '\x03');
    dense.bias.assign(kOutputs, 0.5f);
    vantor::ResourceInMemory resource(dense.bytes(), true);
    dense.weights = std::string();
    vantor_test::limitAddressSpace(size_t{192} << 20);
    try {
        fvec<net_layer> net;
        vantor::read_net(resource.getStream(), net, nullptr, 1);
        _exit(net.size == 1 && net[0].weights.size == size_t{128} << 20 && net[0].weights[(size_t{128} << 20) - 1] == 3
                  ? 0
                  : 1);
    } catch (const std::exception&) {
        _exit(2);
    }
}

TEST(ReadNet, NetworkIsReadFromItsResourceWithoutACopy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readLargeNetworkFromItsResource(), ::testing::ExitedWithCode(0), "");
}

// A record that no plan can save is refused as its header is read, naming the network:
// none of its weights is read, let alone packed into groups of 8 rows.
TEST(ReadNet, RecordTheCheckRefusesIsRefusedBeforeItsWeightsAreRead) {
    const struct {
        const char* what;
        Record record;
        const char* message;
    } cases[] = {
        {"a 9 x 9 kernel on 4 x 4 with a one-pixel border", cnn_test::convRecord(3, 1, 9, 4, 4, 1, 1, 1),
         "Layer 0 of network crafted.bin has kernel 9x9 beyond its padded input of 6x6"},
        // The product packs 262144 pixels x 16 channels x 400 taps.
        {"a 20 x 20 kernel on 16 planes of 512 x 512", cnn_test::convRecord(16, 131, 20, 512, 512, 1, 10, 2),
         "Layer 0 of network crafted.bin needs 6714573120 bytes of working memory, more than the 1073741824 one "
         "layer may take"},
        // 4096 x 4096 outputs of 259 x 259 taps each.
        {"a 259 x 259 kernel on 4096 x 4096", cnn_test::convRecord(1, 1, 259, 4096, 4096, 1, 129, 3),
         "Layer 0 of network crafted.bin takes 1125432426496 operations, more than the 1099511627776 one pass may "
         "take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.record.bytes());
        fvec<net_layer> net;
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::read_net(in, net, nullptr, 1, "crafted.bin"); },
                                                c.message));
        EXPECT_EQ(in.tellg(), std::streampos(vantor::kNetLayerHeaderBytes + vantor::kNetLayerBlockBytes + 12));
        EXPECT_EQ(net.size, 0u);
    }
}

// The body of the death test below: a convolution of 8 outputs with 32 MiB of float
// weights (16 channels of 256 x 256 taps) held by an in-memory resource, read with
// 48 MiB of address space to spare: room for the packed weights and a scratch of a
// megabyte, not for a scratch of 8 rows as well.
void packLargeConvolutionWithLittleMemory() {
    Record r = cnn_test::convRecord(16, 8, 256, 256, 256, 1, 0, 1);
    std::vector<float> w(static_cast<size_t>(r.weightCount()));
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 1000);
    r.setFloatWeights(w);
    vantor::ResourceInMemory resource(r.bytes(), true);
    r.weights = std::string();
    w = std::vector<float>();
    vantor_test::limitAddressSpace(size_t{48} << 20);
    try {
        fvec<net_layer> net;
        vantor::read_net(resource.getStream(), net, nullptr, 1);
        const uint64_t t = uint64_t{16} * 256 * 256;
        bool packed = net.size == 1;
        for (uint64_t oc : {0, 3, 7})
            for (uint64_t k : {uint64_t{0}, t / 2 + 5, t - 1})
                packed = packed && cnn_test::packedAt<float>(net[0], oc, k) == static_cast<float>((oc * t + k) % 1000);
        _exit(packed ? 0 : 1);
    } catch (const std::exception&) {
        _exit(2);
    }
}

TEST(ReadNet, ConvolutionIsPackedThroughABoundedScratch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(packLargeConvolutionWithLittleMemory(), ::testing::ExitedWithCode(0), "");
}

// A stream that can only be read forward (no seeking), as a pipe would be.
class ForwardOnlyBuf : public std::streambuf {
public:
    explicit ForwardOnlyBuf(std::string bytes) : bytes_(std::move(bytes)) {}

protected:
    int_type underflow() override {
        if (pos_ >= bytes_.size()) return traits_type::eof();
        // Hand out at most 7 bytes at a time.
        const size_t n = std::min<size_t>(7, bytes_.size() - pos_);
        char* p = &bytes_[pos_];
        setg(p, p, p + n);
        pos_ += n;
        return traits_type::to_int_type(*p);
    }

private:
    std::string bytes_;
    size_t pos_ = 0;
};

TEST(ReadNet, ForwardOnlyStreamsAreMeasuredBeforeReading) {
    const GoodFile g = goodFile();
    {
        ForwardOnlyBuf buf(g.bytes);
        std::istream in(&buf);
        fvec<net_layer> net;
        vantor::read_net(in, net, nullptr, 1);
        EXPECT_EQ(net.size, 3u);
    }
    ForwardOnlyBuf cut(g.bytes.substr(0, g.cuts[5]));
    std::istream in(&cut);
    fvec<net_layer> net;
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::read_net(in, net, nullptr, 1); }, "Network file ends inside"));
}

TEST(ReadNet, ShortReferenceFileIsRefused) {
    Record a = cnn_test::convRecord(2, 3, 3, 4, 4, 1, 1, 1);
    const std::string ref(4 * 31, '\0');  // 32 values needed
    fvec<net_layer> net;
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { cnn_test::readNetwork(a.bytes(), net, 1, &ref); },
                                            "Reference file ends inside the input of layer 0"));
}

}  // namespace
