// The developer drivers. Each converts the folder's layer dumps into a network file
// (where it says so), reads the sample inputs, runs its runner and writes, shows or
// prints the result. They test nothing: a missing sample gives an empty image that
// the runner refuses, a missing network the runner's failed check.
#include "drivers.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cnn/body_parameter_runners.h"
#include "cnn/converter.h"
#include "cnn/face_edit_runners.h"
#include "cnn/face_reenactment.h"
#include "cnn/fvec.h"
#include "cnn/hair_runners.h"
#include "cnn/head_prediction_runner.h"
#include "cnn/image_to_image_runners.h"
#include "cnn/multibox_face_detector.h"
#include "cnn/network.h"
#include "cnn/relighting_runner.h"
#include "resources/resource_manager.h"

namespace {

// Installs a folder resource manager over `root` for the object's lifetime, so that
// the runners find their networks by bare names.
class FolderResources {
public:
    // The global registration points at this object's member, so the object must outlive every
    // runner call that looks up a network through it.
    explicit FolderResources(const std::string& root) : manager(root, nullptr) {
        vantor::ResourceManager::initializeResourceManager(&manager);
    }
    ~FolderResources() { vantor::ResourceManager::initializeResourceManager(nullptr); }
    // Copying is deleted because a copy would register its own member, and whichever destructor
    // ran first would clear the registration the other still uses.
    FolderResources(const FolderResources&) = delete;
    FolderResources& operator=(const FolderResources&) = delete;

private:
    vantor::ResourceManagerFilesystem manager;
};

// Joins the folder and the name with a slash. It is used for every sample and output file.
std::string in(const DriverFolders& f, const std::string& name) { return f.folder + "/" + name; }

// cv::imread returns an empty Mat when the file is missing or unreadable.
cv::Mat colour(const DriverFolders& f, const std::string& name) { return cv::imread(in(f, name), cv::IMREAD_COLOR); }

// Writes <folder>/<name>.bin from the folder's layer dumps, so it must run before the runner that
// opens that file.
void convert(const DriverFolders& f, int precision, const char* name) {
    vantor::mxnet_conv_net(f.folder.c_str(), precision, name);
}

// Output count of layer `index` of the network file, so that a parameter vector gets
// the room the runner writes into.
size_t outputCount(const DriverFolders& f, const std::string& file, size_t index) {
    std::ifstream stream(in(f, file), std::ios::binary);
    vantor::fvec<vantor::net_layer> net;
    vantor::read_net(stream, net, nullptr, 1);
    // A missing file or an index past the last layer gives 0, and a negative out_c becomes 0. The
    // callers then fall back to at least 10 floats.
    return index < net.size ? static_cast<size_t>(std::max(net[index].out_c, 0)) : 0;
}

// 136 numbers (68 x, y pairs); values the file does not hold stay 0.
std::vector<float> landmarks(const std::string& path) {
    // kReenactLandmarks points, two floats each, all starting at 0.
    std::vector<float> values(2 * vantor::kReenactLandmarks, 0.0f);
    if (FILE* file = std::fopen(path.c_str(), "rt")) {
        // Values are read in order and reading stops at the first one that fails to parse, so the
        // rest keep 0. A file that cannot be opened leaves every value 0.
        for (float& v : values)
            if (std::fscanf(file, "%g ", &v) != 1) break;
        std::fclose(file);
    }
    return values;
}

// Turns a cv::getTickCount difference into seconds. For example, 2e9 ticks at 1e9 ticks per second
// gives 2.0.
double seconds(int64_t ticks) { return static_cast<double>(ticks) / cv::getTickFrequency(); }

// Image-to-image driver: convert, run, write, and show when a window is named.
template <typename Runner>
void imageDriver(const DriverFolders& f, int precision, const char* name, const char* input, const char* output,
                 const char* window, Runner run) {
    // The order is: convert, install resources so the runner finds <name>.bin by bare name, read
    // the input, run, write the output, then show it if a window is named.
    convert(f, precision, name);
    FolderResources resources(f.folder);
    const cv::Mat image = colour(f, input);
    cv::Mat out;
    run(std::string(name) + ".bin", image, out, f.folder.c_str());
    cv::imwrite(in(f, output), out);
    // cv::imshow draws only while a highgui event loop such as cv::waitKey runs.
    if (window) cv::imshow(window, out);
}

void classifierDriver(const DriverFolders& f, int precision, const char* name) {
    convert(f, precision, name);
    FolderResources resources(f.folder);
    // The runner gets the bare file name, found through the folder resources, plus the folder
    // path.
    const float res = vantor::mxnet_classify_glasses(std::string(name) + ".bin", colour(f, "input_roi.png"),
                                                     f.folder.c_str());
    std::printf("res = %g\n", res);
    // Waits for a key press with no timeout.
    cv::waitKey(0);
}

}  // namespace

// Uses 8-bit weights and reads the grayscale mask.png next to the colour ROI. The scores are
// computed but not printed.
void mxnet_cl_test_full(const DriverFolders& f) {
    convert(f, 1, "net");
    FolderResources resources(f.folder);
    const cv::Mat mask = cv::imread(in(f, "mask.png"), cv::IMREAD_GRAYSCALE);
    cv::Mat scores;
    vantor::mxnet_classify_haircut("net.bin", colour(f, "input_roi.png"), mask, scores, f.folder.c_str());
}

// 8-bit weights into netc.bin, with the result shown in the window img.
void mxnet_glass_test2(const DriverFolders& f) {
    imageDriver(f, 1, "netc", "input_roi.png", "img_out.png", "img",
                [](const std::string& r, const cv::Mat& i, cv::Mat& o, const char* d) {
                    vantor::mxnet_predict_glass_removal2(r, i, o, d);
                });
}

// Runs the glass-removal runner on nets.bin with 16-bit weights and input.png.
void mxnet_beard_test(const DriverFolders& f) {
    imageDriver(f, 2, "nets", "input.png", "img_out.png", "img",
                [](const std::string& r, const cv::Mat& i, cv::Mat& o, const char* d) {
                    vantor::mxnet_predict_glass_removal2(r, i, o, d);
                });
}

void mxnet_smile_test(const DriverFolders& f) {
    imageDriver(f, 2, "nets", "input_roi.png", "img_out.png", "img",
                [](const std::string& r, const cv::Mat& i, cv::Mat& o, const char* d) {
                    vantor::mxnet_predict_smile_removal(r, i, o, d);
                });
}

void mxnet_glass_class_err_test(const DriverFolders& f) {
    convert(f, 1, "netc");
    FolderResources resources(f.folder);
    const float res = vantor::mxnet_classify_glasses_err("netc.bin", colour(f, "input_roi0.png"),
                                                         colour(f, "input_roi1.png"), f.folder.c_str());
    std::printf("res = %g\n", res);
    cv::waitKey(0);
}

// The beard classifier uses 16-bit weights in nets.bin and the glasses classifier 8-bit weights in
// netc.bin. Both read input_roi.png.
void mxnet_beard_class_test(const DriverFolders& f) { classifierDriver(f, 2, "nets"); }

void mxnet_glass_class_test(const DriverFolders& f) { classifierDriver(f, 1, "netc"); }

// The segmenter's flag argument is false, and no window is named, so the mask is only written.
void mxnet_seg_test_full(const DriverFolders& f) {
    imageDriver(f, 1, "net", "input_roi.png", "mask_out.png", nullptr,
                [](const std::string& r, const cv::Mat& i, cv::Mat& o, const char* d) {
                    vantor::mxnet_segment_haircut(r, i, o, false, d);
                });
}

// Of the five outputs only the texture is shown.
void mxnet_head_test(const DriverFolders& f) {
    convert(f, 2, "nets");
    FolderResources resources(f.folder);
    cv::Mat texture, bald, full, mask, multipliers;
    vantor::mxnet_predict_head("nets.bin", colour(f, "input_roi.png"), texture, bald, full, mask, multipliers,
                               f.folder.c_str());
    cv::imshow("texture", texture);
}

void mxnet_relight_portrait_test(const DriverFolders& f) {
    imageDriver(f, 1, "net", "input_roi.png", "image_out.png", nullptr,
                [](const std::string& r, const cv::Mat& i, cv::Mat& o, const char* d) {
                    vantor::mxnet_relight_portrait(r, i, o, d);
                });
}

void mxnet_cart_test_cartoon(const DriverFolders& f) {
    imageDriver(f, 1, "netc", "input.png", "out1.png", "dest",
                [](const std::string& r, const cv::Mat& i, cv::Mat& o, const char* d) {
                    vantor::mxnet_predict_cartoon(r, i, o, d);
                });
}

void mxnet_eyebrow_removal(const DriverFolders& f) {
    imageDriver(f, 1, "netc", "input_roi.png", "outx.png", "output",
                [](const std::string& r, const cv::Mat& i, cv::Mat& o, const char* d) {
                    vantor::mxnet_predict_image(r, i, o, d);
                });
}

void mxnet_seg_test_cartoon(const DriverFolders& f) {
    imageDriver(f, 1, "netc", "input.png", "mask1.png", "mask",
                [](const std::string& r, const cv::Mat& i, cv::Mat& o, const char* d) {
                    vantor::mxnet_predict_mask(r, i, o, d);
                });
}

void mxnet_segment_cloth_test(const DriverFolders& f) {
    imageDriver(f, 1, "netc", "input.png", "mask_out.png", nullptr,
                [](const std::string& r, const cv::Mat& i, cv::Mat& o, const char* d) {
                    vantor::mxnet_segment_cloth(r, i, o, d);
                });
}

void mxnet_body_params_test(const DriverFolders& f) {
    convert(f, 2, "nets");
    FolderResources resources(f.folder);
    // Room for layer 10's output count, but never fewer than 10 floats, since params[9] is
    // printed.
    std::vector<float> params(std::max<size_t>(outputCount(f, "nets.bin", 10), 10), 0.0f);
    vantor::mxnet_predict_body_params(params.data(), "nets.bin", colour(f, "image_male.png"), 1.0f,
                                      f.folder.c_str());
    std::printf("res = %g %g %g\n", params[0], params[1], params[9]);
    cv::waitKey(0);
}

void mxnet_body_params_test2(const DriverFolders& f) {
    convert(f, 2, "nets");
    FolderResources resources(f.folder);
    std::vector<float> params(std::max<size_t>(outputCount(f, "nets.bin", 10), 10), 0.0f);
    // params2 is sized from layer 17 with the same floor of 10.
    std::vector<float> params2(std::max<size_t>(outputCount(f, "nets.bin", 17), 10), 0.0f);
    vantor::mxnet_predict_body_params2(params.data(), params2.data(), "nets.bin", colour(f, "input_female.png"),
                                       -1.0f, 1.57f, 108.9f, f.folder.c_str());
    std::printf("res =\n%g %g %g\n%g %g %g\n", params[0], params[1], params[9], params2[0], params2[1], params2[9]);
    cv::waitKey(0);
}

void mxnet_blazeface_test(const DriverFolders& f) {
    convert(f, 2, "nets");
    // Resources are rooted at f.resources here, not at f.folder.
    FolderResources resources(f.resources);
    vantor::MultiBoxFaceDetector detector(nullptr, nullptr, 50, 0.5f, 0.3f, 0.12f);
    cv::Mat image = colour(f, "3faces.png");
    vantor::fvec<vantor::MBDetection> detections;
    const int runs = 10000;
    const int64_t start = cv::getTickCount();
    // The same image and detections vector are reused on every run.
    for (int i = 0; i < runs; ++i) detector.run(image, detections);
    // Prints the mean time per run. For example, 5 seconds over 10000 runs prints 0.000500.
    std::printf("t = %.6f sec\n", seconds(cv::getTickCount() - start) / runs);
}

void mxnet_face_reenact_test(const DriverFolders& f) {
    FolderResources resources(f.folder);
    const cv::Mat image = colour(f, "input_frame.png");
    std::vector<float> points = landmarks(in(f, "input_landmarks.csv"));
    cv::Mat features, out;
    // No conversion runs first, so net.bin has to be present already.
    vantor::mxnet_face_reenact("net.bin", image, points.data(), 3, features, out, nullptr);
    cv::imshow("out2", out);
}

void mxnet_face_reenact_test2(const DriverFolders& f) {
    FolderResources resources(f.resources);
    cv::Mat image = colour(f, "input_frame.png");
    std::vector<float> sets;
    // Four sets of 136 floats, read from landmarks.0.csv to landmarks.3.csv, are concatenated into
    // one flat array.
    for (int m = 0; m < 4; ++m) {
        const std::vector<float> set = landmarks(in(f, "landmarks." + std::to_string(m) + ".csv"));
        sets.insert(sets.end(), set.begin(), set.end());
    }
    std::string unused = in(f, "netc.bin");
    // &unused[0] passes a non-const char pointer to the path of netc.bin in the folder.
    vantor::FaceReenactor reenactor(image, &unused[0], nullptr, 0.16226754f);
    cv::Mat out;
    const int runs = 200;
    const int64_t start = cv::getTickCount();
    // Each run gets all four landmark sets with count 4, and the mean over 200 runs is printed.
    for (int i = 0; i < runs; ++i) reenactor.run2(sets.data(), 4, image, out);
    std::printf("t = %.6f sec\n", seconds(cv::getTickCount() - start) / runs);
    cv::imshow("out", out);
}
