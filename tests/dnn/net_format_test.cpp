// The reader: weight adaptation, the end of the layer list, and a table of broken files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dnn/net.h"
#include "dnn/weight_layout.h"
#include "dnn_test_support.h"
#include "test_support.h"

namespace {

using dnn_test::KernelMode;
using vantor::dnn::Net;

// Little-endian bytes of a network file, written field by field.
class Bytes {
public:
    // Copies the 4 bytes of v as they lie in memory. Each writer returns *this, so the fields of a
    // record can be chained in one expression in the order the file holds them.
    Bytes& i32(int32_t v) { return raw(&v, 4); }
    Bytes& i64(int64_t v) { return raw(&v, 8); }
    Bytes& f64(double v) { return raw(&v, 8); }
    Bytes& u8(uint8_t v) { return raw(&v, 1); }
    // Writes a string as an i32 byte count followed by the characters, with no terminator. An
    // empty string writes only the count 0.
    Bytes& str(const std::string& s) {
        i32(static_cast<int32_t>(s.size()));
        return raw(s.data(), s.size());
    }
    // The one place bytes are appended; every other writer ends here. A std::string buffer keeps
    // embedded zero bytes, which the integer fields are full of.
    Bytes& raw(const void* p, size_t n) {
        s_.append(static_cast<const char*>(p), n);
        return *this;
    }
    Bytes& intEntry(const std::string& key, int64_t v) { return str(key).i32(0).i32(1).i64(v); }
    // A 2-D blob of floats or unsigned bytes.
    Bytes& blob(int rows, int cols, const std::vector<float>& v) {
        // The header is rows, cols, a dimension count of 2 and the element type. The data length
        // comes from v and not from rows * cols, so callers must pass exactly rows * cols values,
        // 4 bytes each.
        i32(rows).i32(cols).i32(2).i32(CV_32F);
        return raw(v.data(), v.size() * 4);
    }
    // Same header as blob, but each element is a single byte of CV_8U data. It is used for
    // quantised weights and for weights of the wrong type.
    Bytes& blob8(int rows, int cols, const std::vector<uint8_t>& v) {
        i32(rows).i32(cols).i32(2).i32(CV_8U);
        return raw(v.data(), v.size());
    }
    // Rows and cols of -1 mark the N-dimensional form, which then gives the dimension count, the
    // type and each size. For example, {16, 8, 3, 3} writes -1, -1, 4, CV_32F, 16, 8, 3, 3 before
    // 16*8*3*3 = 1152 floats.
    Bytes& blobNd(const std::vector<int>& sizes, const std::vector<float>& v) {
        i32(-1).i32(-1).i32(static_cast<int32_t>(sizes.size())).i32(CV_32F);
        for (int s : sizes) i32(s);
        return raw(v.data(), v.size() * 4);
    }
    // Fields after the blobs: one input pin from (lid, 0), no sets, no consumers.
    Bytes& tail(int lid) { return i32(1).i32(lid).i32(0).i32(1).i32(lid).i32(0).i32(0).u8(0).i32(0); }
    // Record id 0, named "_input" with the reserved input type, and every count zero.
    // RefusesBrokenFiles expects the first record of a file to be this one.
    Bytes& inputRecord() {
        return i32(0).str("_input").str("__NetInputLayer__").i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).u8(0).i32(0);
    }
    const std::string& bytes() const { return s_; }
    size_t size() const { return s_.size(); }

private:
    // Holds the whole file as built so far; bytes() and size() expose it without copying.
    std::string s_;
};

// Input "data", the input record and one InnerProduct (2 inputs -> 1 output).
Bytes fcFile() {
    // Layout: one network input "data", the input record, then record 1 with one dictionary entry
    // and two blobs. The blobs are weights {0.5, -0.25} and bias 1, and the record is fed by layer
    // 0.
    Bytes b;
    b.i32(1).str("data").inputRecord();
    b.i32(1).str("fc").str("InnerProduct").i32(1).intEntry("num_output", 1).i32(2);
    b.blob(1, 2, {0.5f, -0.25f}).blob(1, 1, {1.0f}).tail(0);
    return b;
}

// Reads from memory and reports only the bool result. Broken files are expected to throw a
// cv::Exception rather than return false, and the tests catch it themselves.
bool readBytes(Net& net, const std::string& bytes) { return net.read(bytes.data(), bytes.size()); }

// Each expected block is a multiple of kw * kh. For example, 288 = 32 * 9 for 3x3, 264 = 88 * 3
// for 1x3, 400 = 16 * 25 and 392 = 8 * 49.
TEST(NetReader, ColumnBlockOfThePanels) {
    const struct {
        size_t kw, kh, xbl;
    } cases[] = {{1, 1, 256}, {2, 2, 256}, {3, 3, 288}, {1, 3, 264}, {5, 5, 400}, {7, 7, 392}};
    for (const auto& c : cases) {
        EXPECT_EQ(vantor::dnn::panelColumnBlock(c.kw, c.kh), c.xbl) << c.kw << "x" << c.kh;
    }
}

// A convolution of M outputs over 8 input channels, 3x3, weights w[i] = i.
Bytes convFile(int M, const std::vector<std::pair<std::string, int>>& extra = {}) {
    // Each output row holds 8 * 9 = 72 weights, so in plain order the element at (row, col) has
    // the value row * 72 + col. This lets a test read from any stored weight where the reader put
    // it.
    Bytes b;
    b.i32(1).str("data").inputRecord();
    // The dictionary count must match the entries actually written: the three fixed ones plus one
    // per extra pair.
    b.i32(1).str("conv").str("Convolution").i32(3 + static_cast<int>(extra.size()));
    b.intEntry("num_output", M).intEntry("kernel_size", 3).intEntry("pad", 1);
    for (const auto& e : extra) b.intEntry(e.first, e.second);
    std::vector<float> w(M * 8 * 9);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
    // Two blobs: the 4-D weights and a 1 x M bias of zeros. Both are fed from the input record
    // through tail(0).
    b.i32(2).blobNd({M, 8, 3, 3}, w).blob(1, M, std::vector<float>(M, 0.0f)).tail(0);
    return b;
}

// With the fast kernels on and 16 outputs, the reader rewrites the weights into panels. It records
// the column block in "xbl" and marks the packed layout as data_format 1, a value that
// RefusesBrokenFiles shows a file itself may not carry.
TEST(NetReader, PacksConvolutionWeightsWithTheFastKernels) {
    KernelMode fast(true);
    Net net;
    ASSERT_TRUE(readBytes(net, convFile(16).bytes()));
    const auto& record = net.layers().at(1);
    const cv::Mat& w = record.params.blobs[0];
    EXPECT_TRUE(record.new_mode);
    // 288 is panelColumnBlock(3, 3) from the table in ColumnBlockOfThePanels.
    EXPECT_EQ(record.params.get<int>("xbl"), 288);
    EXPECT_EQ(record.params.get<int>("data_format"), 1);
    EXPECT_EQ(w.size[0], 16);
    // Packing keeps the blob 4-D with the output count first. Only the order of the elements
    // inside changes.
    EXPECT_EQ(w.dims, 4);
    // Element (row 9, column 5) of the 16 x 72 matrix, value 9*72 + 5.
    EXPECT_EQ(w.ptr<float>()[8 * 72 + 8 * 5 + 1], 9 * 72 + 5);
    // Every element lands where the layout says.
    for (int row = 0; row < 16; ++row) {
        for (int col = 0; col < 72; ++col) {
            // panelOffset is given the same 16 x 72 shape and block of 288 that the reader stored.
            // Every plain-order value must be found at that offset.
            ASSERT_EQ(w.ptr<float>()[vantor::dnn::panelOffset(row, col, 16, 72, 288)], row * 72 + col);
        }
    }
}

// The same 3x3 file with 12 outputs instead of 16 is not packed. The fast path is still chosen,
// but neither layout key is added.
TEST(NetReader, KeepsPlainWeightsThatCannotBePacked) {
    KernelMode fast(true);
    Net plain;
    ASSERT_TRUE(readBytes(plain, convFile(12).bytes()));
    const auto& record = plain.layers().at(1);
    EXPECT_TRUE(record.new_mode);
    EXPECT_FALSE(record.params.has("xbl"));
    EXPECT_FALSE(record.params.has("data_format"));
    // Index 77 still holds 77, so the weights kept their plain order.
    EXPECT_EQ(record.params.blobs[0].ptr<float>()[77], 77.0f);

    // Grouped convolutions are converted for OpenCV's arithmetic even now.
    Net grouped;
    // Sixteen outputs, as in the packed test, but grouped; here the fast path is not chosen at
    // all.
    ASSERT_TRUE(readBytes(grouped, convFile(16, {{"num_groups", 2}}).bytes()));
    EXPECT_FALSE(grouped.layers().at(1).new_mode);
    EXPECT_FALSE(grouped.layers().at(1).params.has("xbl"));
    // The grouped weights stay in plain order as well.
    EXPECT_EQ(grouped.layers().at(1).params.blobs[0].ptr<float>()[77], 77.0f);
}

TEST(NetReader, ConvertsWeightsForOpenCVWithoutTheFastKernels) {
    KernelMode stock(false);
    // 8-bit InnerProduct, range {-1, 1}: q = 0, 128, 255 read as -1, 0, 0.9921875.
    Bytes b;
    b.i32(1).str("data").inputRecord();
    // data_format 2 selects 8-bit weights. Three blobs follow: the bytes, a float bias and the
    // {-1, 1} range.
    b.i32(1).str("fc").str("InnerProduct").i32(2).intEntry("data_format", 2).intEntry("num_output", 1).i32(3);
    b.blob8(1, 3, {0, 128, 255}).blob(1, 1, {0.5f}).blob(1, 2, {-1.0f, 1.0f}).tail(0);
    Net fc;
    ASSERT_TRUE(readBytes(fc, b.bytes()));
    const auto& params = fc.layers().at(1).params;
    // The range blob is consumed, leaving weights and bias. The weights come back as floats, and
    // data_format is reset to 0 so the layer reads them as plain floats.
    ASSERT_EQ(params.blobs.size(), 2u);
    ASSERT_EQ(params.blobs[0].type(), CV_32F);
    EXPECT_EQ(params.blobs[0].ptr<float>()[0], -1.0f);
    EXPECT_EQ(params.blobs[0].ptr<float>()[1], 0.0f);
    // The three values match -1 + q * 2 / 256. For example, 255 gives -1 + 510 / 256 = 0.9921875
    // and 128 gives exactly 0.
    EXPECT_EQ(params.blobs[0].ptr<float>()[2], 0.9921875f);
    EXPECT_EQ(params.blobs[1].ptr<float>()[0], 0.5f);
    EXPECT_EQ(params.get<int>("data_format"), 0);
    EXPECT_FALSE(fc.layers().at(1).new_mode);

    // Plain convolution with a channel scale: each output channel's weights scaled.
    Bytes c;
    c.i32(1).str("data").inputRecord();
    c.i32(1).str("conv").str("Convolution").i32(2).intEntry("kernel_size", 1).intEntry("num_output", 2).i32(3);
    // Weights {1, 2, 3, 4} are 2 outputs of 2 input channels; the third blob scales output 0 by 10
    // and output 1 by -1.
    c.blobNd({2, 2, 1, 1}, {1, 2, 3, 4}).blob(1, 2, {0.1f, 0.2f}).blob(1, 2, {10.0f, -1.0f}).tail(0);
    Net conv;
    ASSERT_TRUE(readBytes(conv, c.bytes()));
    const auto& cp = conv.layers().at(1).params;
    ASSERT_EQ(cp.blobs.size(), 2u);
    // Output 0 gives {1, 2} * 10 = {10, 20} and output 1 gives {3, 4} * -1 = {-3, -4}. The scale
    // blob is then dropped, leaving two blobs.
    const std::vector<float> expected{10, 20, -3, -4};
    EXPECT_EQ(std::vector<float>(cp.blobs[0].ptr<float>(), cp.blobs[0].ptr<float>() + 4), expected);
    // The bias is not scaled: 0.2 stays 0.2.
    EXPECT_EQ(cp.blobs[1].ptr<float>()[1], 0.2f);
}

TEST(NetReader, EndOfTheLayerList) {
    // Each of these sources yields no bytes at all: null, zero length, a missing path, a directory
    // and an empty file. Each makes read return false instead of throwing.
    Net none;
    EXPECT_FALSE(none.read(static_cast<const char*>(nullptr), 0));
    EXPECT_FALSE(none.read("x", 0));
    EXPECT_FALSE(none.read("/nonexistent/net.bin"));
    vantor_test::TempDir dir;
    EXPECT_FALSE(none.read(dir.path().c_str()));
    std::ofstream(dir.file("empty.bin")).close();
    EXPECT_FALSE(none.read(dir.file("empty.bin").c_str()));

    Net empty;
    // A count of zero network inputs and nothing after it is a complete file that reads as an
    // empty network.
    const Bytes zero = Bytes().i32(0);
    EXPECT_TRUE(readBytes(empty, zero.bytes()));
    EXPECT_TRUE(empty.empty());

    // Two records; the data then ends inside, or right after, a third record's id, or
    // right before its dictionary: the first two stay.
    Bytes full = fcFile();
    // A third record, id 2, with bias_term 0 and so a single weight blob of 2. It is fed by output
    // 0 of fc through tail(1).
    full.i32(2).str("fc2").str("InnerProduct").i32(2).intEntry("bias_term", 0).intEntry("num_output", 1).i32(1).blob(1, 1, {2.0f}).tail(1);
    const std::string two = fcFile().bytes();
    for (const std::string& cut :
         {two + std::string("\x02\x00", 2), two + std::string("\x02\x00\x00\x00", 4),
          two + Bytes().i32(2).str("fc2").str("InnerProduct").bytes()}) {
        Net net;
        ASSERT_TRUE(readBytes(net, cut));
        // Two layers are the input record and fc; the partial third record adds none.
        EXPECT_EQ(net.layers().size(), 2u);
        EXPECT_EQ(net.getLayerId("fc"), 1);
    }
    Net net;
    ASSERT_TRUE(readBytes(net, full.bytes()));
    // The input record, fc and fc2.
    EXPECT_EQ(net.layers().size(), 3u);
    // 1 * 0.5 + 2 * -0.25 + 1 = 1, then times 2.
    const cv::Mat out = dnn_test::runNet(net, (cv::Mat_<float>(1, 2) << 1, 2));
    EXPECT_FLOAT_EQ(out.at<float>(0), 2.0f);
}

TEST(NetReader, PackedConvolutionNeedsItsKernelSize) {
    // The fast kernels are needed here, since packing is the step that reads the kernel size.
    KernelMode fast(true);
    Bytes b;
    b.i32(1).str("data").inputRecord();
    // Only kernel_h is given; there is no kernel_size or kernel_w.
    b.i32(1).str("conv").str("Convolution").i32(2).intEntry("num_output", 8).intEntry("kernel_h", 1).i32(1);
    b.blobNd({8, 1, 1, 1}, std::vector<float>(8, 1.0f)).tail(0);
    Net net;
    try {
        readBytes(net, b.bytes());
        FAIL() << "read a packed convolution without kernel_w";
    } catch (const cv::Exception& e) {
        // This is a dictionary lookup error, not a parse error like the other refusals. The net is
        // still left empty afterwards.
        EXPECT_EQ(e.code, cv::Error::StsObjectNotFound);
        EXPECT_NE(std::string(e.what()).find("Required argument \"kernel_w\" not found into dictionary"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(net.empty());
}

// Every count, length and size is checked against what remains; a broken file is a
// parse error naming the fault, and the network is left as it was.
TEST(NetReader, RefusesBrokenFiles) {
    const std::string good = fcFile().bytes();
    // Where the InnerProduct record starts.
    const size_t head = Bytes().i32(1).str("data").inputRecord().size();
    // Prefixes a valid input section, so each case below fails inside the record that follows it.
    const auto withInput = [](const Bytes& rest) {
        Bytes b;
        b.i32(1).str("data").inputRecord();
        return b.bytes() + rest.bytes();
    };
    // The start of an InnerProduct record with a chosen dictionary count; the cases append
    // whatever should break.
    const auto fcHead = [](int dictEntries) {
        Bytes b;
        b.i32(1).str("fc").str("InnerProduct").i32(dictEntries);
        return b;
    };
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"negative input count", Bytes().i32(-1).bytes(), "negative count of network inputs"},
        {"input count beyond the data", Bytes().i32(1000).str("a").bytes(), "count of network inputs exceeds"},
        {"input name longer than the data", Bytes().i32(1).i32(100).raw("abc", 3).bytes(), "count of an input name"},
        {"negative name length", Bytes().i32(1).i32(-5).bytes(), "negative count of an input name"},
        {"layer name cut", good.substr(0, good.size() - 10) + Bytes().i32(5).i32(50).raw("x", 1).bytes(),
         "exceeds the data"},
        {"dictionary count beyond the data", withInput(fcHead(0x7fffffff)), "count of dictionary entries exceeds"},
        {"value count beyond the data",
         withInput(fcHead(1).str("num_output").i32(0).i32(1 << 28).i64(1)), "count of parameter values exceeds"},
        {"string value cut", withInput(fcHead(1).str("pad_mode").i32(3).i32(1).i32(40).raw("SAME", 4)),
         "count of a parameter value exceeds"},
        {"blob count beyond the data", withInput(fcHead(1).intEntry("num_output", 1).i32(1 << 20)),
         "count of blobs exceeds"},
        {"blob of seven dimensions",
         withInput(fcHead(1).intEntry("num_output", 1).i32(1).i32(-1).i32(-1).i32(7).i32(CV_32F).i32(1).i32(1)),
         "7 dimensions"},
        {"negative blob size", withInput(fcHead(1).intEntry("num_output", 1).i32(1).i32(-3).i32(2).i32(2).i32(5)),
         "negative blob size"},
        {"blob data beyond the data",
         withInput(fcHead(1).intEntry("num_output", 1).i32(1).i32(1000).i32(1000).i32(2).i32(CV_32F).i64(0)),
         "blob data exceeds"},
        {"blob sizes overflowing",
         withInput(fcHead(1).intEntry("num_output", 1).i32(1).i32(-1).i32(-1).i32(6).i32(CV_32F).i32(65536)
                       .i32(65536).i32(65536).i32(65536).i32(65536).i32(65536)),
         "blob data exceeds"},
        {"unknown element type", withInput(fcHead(1).intEntry("num_output", 1).i32(1).i32(1).i32(1).i32(2).i32(7)),
         "unsupported blob element type 7"},
        {"pin count beyond the data",
         withInput(fcHead(1).intEntry("num_output", 1).i32(1).blob(1, 1, {1.0f}).i32(1 << 24)),
         "count of layer inputs exceeds"},
        {"record cut after its blobs", withInput(fcHead(1).intEntry("num_output", 1).i32(1).blob(1, 1, {1.0f}).i32(1)),
         "count of layer inputs exceeds"},
        {"first record not the input layer",
         Bytes().i32(1).str("data").bytes() + good.substr(head),
         "first layer record is not the input layer"},
        {"repeated id", good + good.substr(head), "layer id 1 is used twice"},
        {"input from a layer that does not exist",
         withInput(fcHead(1).intEntry("num_output", 1).i32(2).blob(1, 1, {1.0f}).blob(1, 1, {0.0f}).tail(7)),
         "fed by a layer or input that does not exist"},
        {"input that does not exist",
         withInput(fcHead(1).intEntry("num_output", 1).i32(2).blob(1, 1, {1.0f}).blob(1, 1, {0.0f}).i32(1).i32(0)
                       .i32(3).i32(0).i32(0).i32(0).u8(0).i32(0)),
         "fed by a layer or input that does not exist"},
        {"quantised layer without its range",
         withInput(fcHead(2).intEntry("num_output", 1).intEntry("data_format", 2).i32(2).blob8(1, 1, {3}).blob(1, 1,
                                                                                                            {0.0f})
                       .tail(0)),
         "needs weights of its data_format, a bias and a range blob"},
        {"byte weights under the float format",
         withInput(fcHead(1).intEntry("num_output", 1).i32(1).blob8(1, 1, {3}).tail(0)),
         "weights that are not 32-bit floats"},
        {"packed float format in a file",
         withInput(fcHead(2).intEntry("num_output", 1).intEntry("data_format", 1).i32(1).blob(1, 1, {1.0f}).tail(0)),
         "data_format 1"},
    };
    // Each case must throw a parse error whose text contains the expected phrase. If the read
    // returns instead, a failure is added.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        try {
            readBytes(net, c.bytes);
            ADD_FAILURE() << "read a broken file";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsParseError);
            EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
        }
        // After a refused read the network keeps no layers and no input names. Nothing read before
        // the error survives.
        EXPECT_TRUE(net.empty());
        EXPECT_TRUE(net.inputNames().empty());
    }
}

// A kernel size, stride, dilation, group or output count below 1 reaches a division by
// zero or an empty kernel in the layers, a negative padding sizes below the input: the
// reader refuses them, naming the layer, with and without the fast kernels (which
// decide whether the weights are packed). So are real values beyond 64-bit integers,
// which OpenCV converts with a plain cast wherever a layer reads an integer.
TEST(NetReader, RefusesLayerSizesBelowOne) {
    // One dictionary entry of the layer. Its values are written as 8-byte integers or, when real
    // is set, as 8-byte doubles.
    struct Entry {
        std::string key;
        std::vector<double> values;
        bool real = false;  // written as reals, not integers
    };
    const struct {
        const char* type;
        std::vector<Entry> entries;  // after the layer's usual ones, which they override
        const char* message;
    } cases[] = {
        {"Convolution", {{"stride", {0}}}, "has stride 0, below 1"},
        {"Convolution", {{"stride_w", {0}}, {"stride_h", {1}}}, "has stride_w 0, below 1"},
        {"Convolution", {{"kernel_size", {0}}}, "has kernel_size 0, below 1"},
        {"Convolution", {{"kernel_h", {0}}, {"kernel_w", {1}}}, "has kernel_h 0, below 1"},
        {"Convolution", {{"dilation", {1, 0}}}, "has dilation 0, below 1"},
        {"Convolution", {{"dilation_h", {-2}}}, "has dilation_h -2, below 1"},
        {"Convolution", {{"num_output", {0}}}, "has num_output 0, below 1"},
        {"Convolution", {{"group", {0}}}, "has group 0, below 1"},
        {"Pooling", {{"stride", {0}}}, "has stride 0, below 1"},
        {"Pooling", {{"kernel_w", {0}}}, "has kernel_w 0, below 1"},
        {"InnerProduct", {{"num_output", {0}}}, "has num_output 0, below 1"},
        {"InnerProduct", {{"num_output", {-3}}}, "has num_output -3, below 1"},
        {"Convolution", {{"pad", {-1}}}, "has pad -1, below 0"},
        {"Pooling", {{"pad_h", {-2}}}, "has pad_h -2, below 0"},
        {"Pooling", {{"stride", {-5.2e223}, true}}, "has stride -5.2e+223, beyond any integer a layer can take"},
        {"Convolution", {{"data_format", {1e19}, true}}, "has data_format 1e+19, beyond any integer"},
        {"InnerProduct", {{"axis", {1, HUGE_VAL}, true}}, "has axis inf, beyond any integer"},
    };
    // The trace names the type and the first key, because several cases share a type.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.entries[0].key);
        const std::string type = c.type;
        std::vector<Entry> entries;
        // These baseline entries make a valid layer of each type, so only the case's entries can
        // be the cause of the refusal.
        if (type == "Convolution") entries = {{"num_output", {8}}, {"kernel_size", {1}}};
        if (type == "Pooling") entries = {{"kernel_size", {2}}, {"stride", {2}}};
        if (type == "InnerProduct") entries = {{"num_output", {8}}};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        Bytes b;
        b.i32(1).str("data").inputRecord();
        // The dictionary count covers the baseline and the case's entries together.
        b.i32(1).str("damaged").str(type).i32(static_cast<int32_t>(entries.size()));
        for (const Entry& e : entries) {
            b.str(e.key).i32(e.real ? 2 : 0).i32(static_cast<int32_t>(e.values.size()));
            // Real values are kept as doubles because no int64 holds them. For example, 1e19 is
            // above 2^63, about 9.22e18, and -5.2e223 and inf are far beyond it.
            for (double v : e.values) e.real ? b.f64(v) : b.i64(static_cast<int64_t>(v));
        }
        // Convolution gets 8 outputs of 1 input channel at 1x1, Pooling gets no blobs, and
        // InnerProduct gets 8 rows of 1 weight.
        if (type == "Convolution") b.i32(1).blobNd({8, 1, 1, 1}, std::vector<float>(8, 1.0f));
        if (type == "Pooling") b.i32(0);
        if (type == "InnerProduct") b.i32(1).blob(8, 1, std::vector<float>(8, 1.0f));
        b.tail(0);
        // The same bytes are read with the fast kernels off and then on. Both must be refused with
        // the same message.
        for (bool fast : {false, true}) {
            SCOPED_TRACE(fast);
            KernelMode mode(fast);
            Net net;
            try {
                readBytes(net, b.bytes());
                ADD_FAILURE() << "read a layer size below 1";
            } catch (const cv::Exception& e) {
                EXPECT_EQ(e.code, cv::Error::StsParseError);
                // The phrase must follow the layer name exactly, so the message names the damaged
                // layer.
                EXPECT_NE(e.err.find(std::string("layer \"damaged\" ") + c.message), std::string::npos) << e.err;
            }
            EXPECT_TRUE(net.empty());
        }
    }
}

}  // namespace

namespace {

// One layer "damaged" (or more, first to last) fed by the input "data" of 1 x 3 x 8 x 8.
struct CraftedLayer {
    // When inputs is empty, the layer is fed by output 0 of the layer added just before it. For
    // the first layer that is the input "data".
    std::string name;
    std::string type;
    cv::dnn::LayerParams params;
    std::vector<vantor::dnn::LayerPin> inputs;
};

// Every entry is stored as an integer array, even a single value. The blobs are moved into the
// parameters as they are.
cv::dnn::LayerParams withInts(std::vector<std::pair<std::string, std::vector<int64_t>>> entries,
                              std::vector<cv::Mat> blobs = {}) {
    cv::dnn::LayerParams p;
    for (const auto& e : entries) {
        p.set(e.first, cv::dnn::DictValue::arrayInt(e.second.data(), static_cast<int>(e.second.size())));
    }
    p.blobs = std::move(blobs);
    return p;
}

// An N-dimensional float blob of the given shape with every element 1.
cv::Mat ones(const std::vector<int>& shape) {
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    m.setTo(1.0f);
    return m;
}

// Layer types the program's networks do not use, and the used ones with parameters,
// weights or connections their layers cannot take: each file is refused by the reader,
// naming the layer. Each is read and, were it read, run on a small input with and
// without the fast kernels: the types and values of the first rows once ended the
// process (division by zero, a read through missing weights, gigabytes for outputs).
TEST(NetReader, RefusesLayersTheProgramDoesNotRun) {
    // The input blob is 1 x 3 x 8 x 8, matching the 3 input channels of the crafted convolution
    // weights.
    const std::vector<int> image = {1, 3, 8, 8};
    const struct {
        const char* what;
        std::vector<CraftedLayer> layers;
        const char* message;
    } cases[] = {
        {"Deconvolution of group 0",
         {{"damaged",
           "Deconvolution",
           withInts({{"num_output", {4}}, {"kernel_size", {3}}, {"group", {0}}}, {ones({3, 4, 3, 3})}),
           {}}},
         "layer \"damaged\" has type \"Deconvolution\", which this program does not run"},
        {"ShuffleChannel of group 0",
         {{"damaged", "ShuffleChannel", withInts({{"group", {0}}}), {}}},
         "layer \"damaged\" has type \"ShuffleChannel\", which this program does not run"},
        {"GRU without weights",
         {{"damaged", "GRU", withInts({{"hidden_size", {4}}}), {}}},
         "layer \"damaged\" has type \"GRU\", which this program does not run"},
        {"Split into 2^24 outputs",
         {{"damaged", "Split", withInts({{"top_count", {1 << 24}}}), {}}},
         "layer \"damaged\" has type \"Split\", which this program does not run"},
        {"the module's own layer name",
         {{"damaged", "vantor.Convolution", withInts({{"num_output", {1}}}), {}}},
         "has type \"vantor.Convolution\", which this program does not run"},
        {"num_output beyond int",
         {{"damaged",
           "Convolution",
           withInts({{"num_output", {int64_t{1} << 32}}, {"kernel_size", {1}}}, {ones({8, 3, 1, 1})}),
           {}}},
         "layer \"damaged\" has num_output 4294967296, above 2147483647"},
        {"outputs not a multiple of the groups",
         {{"damaged",
           "Convolution",
           withInts({{"num_output", {8}}, {"kernel_size", {1}}, {"group", {3}}}, {ones({8, 1, 1, 1})}),
           {}}},
         "has 8 outputs, not a multiple of its group 3"},
        {"weights of another kernel size",
         {{"damaged",
           "Convolution",
           withInts({{"num_output", {8}}, {"kernel_size", {3}}, {"pad", {1}}}, {ones({8, 3, 1, 1})}),
           {}}},
         "has weights of a 1x1 kernel for its kernel of 3x3"},
        {"bias shorter than the outputs",
         {{"damaged",
           "Convolution",
           withInts({{"num_output", {8}}, {"kernel_size", {1}}}, {ones({8, 3, 1, 1}), ones({1, 1})}),
           {}}},
         "has 1 bias values, where 8 are needed"},
        {"padding beyond the kernel",
         {{"damaged",
           "Convolution",
           withInts({{"num_output", {8}}, {"kernel_size", {3}}, {"pad", {3000}}}, {ones({8, 3, 3, 3})}),
           {}}},
         "has pad 3000, not below its kernel's 3"},
        {"pooling of another kind",
         {{"damaged",
           "Pooling",
           [] {
               // Pooling with a kernel size but a pool kind other than MAX or AVE.
               cv::dnn::LayerParams p = withInts({{"kernel_size", {2}}});
               p.set("pool", "ROI");
               return p;
           }(),
           {}}},
         "has pool \"ROI\" (MAX or AVE expected)"},
        {"pooling with weights",
         {{"damaged", "Pooling", withInts({{"kernel_size", {2}}}, {ones({1, 1})}), {}}},
         "has 1 weight blob, where Pooling takes none"},
        {"fully connected rows of unequal length",
         {{"damaged", "InnerProduct", withInts({{"num_output", {2}}, {"bias_term", {0}}}, {ones({1, 7})}), {}}},
         "has 7 weights, not rows of equal length for num_output 2"},
        {"PReLU without slopes", {{"damaged", "PReLU", withInts({}), {}}}, "has 0 weight blobs, where PReLU takes 1"},
        {"BatchNorm with fewer variances than means",
         {{"damaged", "BatchNorm", withInts({}, {ones({1, 3}), ones({1, 2})}), {}}},
         "has 2 variance values, where 3"},
        {"Eltwise of one input",
         {{"damaged", "Eltwise", withInts({}), {}}},
         "has 1 input, where Eltwise takes 2 or more"},
        {"Eltwise with a coefficient too many",
         {{"damaged",
           "Eltwise",
           [] {
               // Three coefficients while the two pins below both take output 0 of the input.
               cv::dnn::LayerParams p;
               const double coeff[] = {1, 1, 1};
               p.set("coeff", cv::dnn::DictValue::arrayReal(coeff, 3));
               return p;
           }(),
           {{0, 0}, {0, 0}}}},
         "has 3 coefficients for 2 inputs"},
        {"Slice on axis 2^30",
         {{"damaged", "Slice", withInts({{"axis", {1 << 30}}, {"slice_point", {1}}}), {}}},
         "has axis 1073741824, above 31"},
        {"Slice points that go back",
         {{"damaged", "Slice", withInts({{"axis", {1}}, {"slice_point", {2, 1}}}), {}}},
         "has slice points that do not increase"},
        {"an output a ReLU does not give",
         {{"relu", "ReLU", withInts({}), {}}, {"damaged", "ReLU", withInts({}), {{1, 1 << 30}}}},
         "layer \"damaged\" takes output 1073741824 of layer \"relu\", which gives 1"},
        {"an output a Slice does not give",
         {{"parts", "Slice", withInts({{"axis", {1}}, {"slice_point", {1, 2}}}), {}},
          {"damaged", "ReLU", withInts({}), {{1, 3}}}},
         "takes output 3 of layer \"parts\", which gives 3"},
        {"Permute with an axis twice",
         {{"damaged", "Permute", withInts({{"order", {0, 0, 1, 2}}}), {}}},
         "has an order that is not a permutation of its axes"},
        {"Reshape with two inferred sizes",
         {{"damaged", "Reshape", withInts({{"dim", {1, -1, -1}}}), {}}},
         "has more than one dim value of -1"},
        {"PriorBox with two variances",
         {{"damaged",
           "PriorBox",
           [] {
               // PriorBox takes 1 or 4 variance values; here it gets 2, and it is fed twice from
               // the input.
               cv::dnn::LayerParams p;
               p.set("min_size", 4.0);
               const double variance[] = {0.1, 0.2};
               p.set("variance", cv::dnn::DictValue::arrayReal(variance, 2));
               return p;
           }(),
           {{0, 0}, {0, 0}}}},
         "has 2 variance values (1 or 4 expected)"},
        {"DetectionOutput with a background class beyond the classes",
         {{"damaged",
           "DetectionOutput",
           withInts({{"num_classes", {2}}, {"background_label_id", {2}}}),
           {{0, 0}, {0, 0}, {0, 0}}}},
         "has background_label_id 2, not below num_classes 2"},
        // OpenCV's layer writes past its output for keep_top_k -1 ("every detection").
        {"DetectionOutput keeping -1 detections",
         {{"damaged",
           "DetectionOutput",
           withInts({{"num_classes", {3}}, {"share_location", {0}}, {"top_k", {-1}}, {"keep_top_k", {-1}}}),
           {{0, 0}, {0, 0}, {0, 0}}}},
         "has keep_top_k -1, below 1"},
        {"DetectionOutput keeping no detection",
         {{"damaged",
           "DetectionOutput",
           withInts({{"num_classes", {2}}, {"keep_top_k", {0}}}),
           {{0, 0}, {0, 0}, {0, 0}}}},
         "has keep_top_k 0, below 1"},
    };
    // All cases write to the same file in a temporary directory; each case overwrites it.
    vantor_test::TempDir dir;
    const std::string path = dir.file("crafted.bin");
    // A fixed seed makes the random input the same on every run.
    std::mt19937 rng(61);
    const cv::Mat input = dnn_test::randomBlob(image, rng);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net crafted;
        crafted.setInputsNames({"data"});
        for (const CraftedLayer& layer : c.layers) {
            // Each layer is added, then connected pin by pin. Pin k of the new layer takes output
            // oid of layer lid.
            const int id = crafted.addLayer(layer.name, layer.type, layer.params);
            const std::vector<vantor::dnn::LayerPin> inputs =
                layer.inputs.empty() ? std::vector<vantor::dnn::LayerPin>{{id - 1, 0}} : layer.inputs;
            for (size_t k = 0; k < inputs.size(); ++k)
                crafted.connect(inputs[k].lid, inputs[k].oid, id, static_cast<int>(k));
        }
        // The crafted network is written to disk, so the refusal comes from the reader of files,
        // not from addLayer.
        dnn_test::writeNet(crafted, 0, path);
        for (bool fast : {false, true}) {
            SCOPED_TRACE(fast);
            KernelMode mode(fast);
            Net net;
            // If the read does not throw, the run is attempted. Only when neither throws is a
            // failure added.
            try {
                net.read(path.c_str());
                dnn_test::runNet(net, input);
                ADD_FAILURE() << "read and ran a layer its type cannot take";
            } catch (const cv::Exception& e) {
                EXPECT_EQ(e.code, cv::Error::StsParseError) << e.what();
                // A network read from a file is named by its path.
                EXPECT_EQ(e.err.rfind("Network file " + path + ": layer \"", 0), 0u) << e.err;
                // what() must equal err, so the text carries no other prefix than the path.
                EXPECT_EQ(std::string(e.what()), e.err);
                EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
            }
            // A refused file leaves the network empty in both modes.
            EXPECT_TRUE(net.empty());
        }
    }
}

}  // namespace
