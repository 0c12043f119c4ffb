// The generated haircut: a textured mesh of the hair alone, built from the head
// network's geometry images, its hair texture and the haircut's hair mask, on a
// thread of its own beside the main pipeline.
#pragma once

#include <opencv2/core.hpp>

#include <exception>
#include <thread>

class HeadPipelineParameters;

namespace vantor {

class Mesh;

// Builds `haircut` from `hairTexture` (8-bit BGR) with `haircutHairMask` (CV_32FC1 of
// the texture's size, 0..1) as alpha: `fullGeometry` is first joined smoothly to
// `baldGeometry` outside the hair (it is modified in place), the head surface is
// reconstructed from it, the transparent faces are cut away, the borders refined, the
// mesh simplified to the parameters' face count and, when the parameters set one,
// its texture resized.
void generateHaircut(const cv::Mat& hairTexture, const cv::Mat& haircutHairMask, cv::Mat& fullGeometry,
                     const cv::Mat& baldGeometry, const HeadPipelineParameters& parameters, Mesh& haircut);

// Runs generateHaircut on a thread of its own. The caller keeps `fullGeometry`,
// `parameters` and `haircut` alive and untouched until wait() returns; the images
// passed by const reference are shared, not copied. The destructor joins the thread,
// so it never outlives the scope that started it, whichever way that scope is left.
class GeneratedHaircutThread {
public:
    GeneratedHaircutThread(const cv::Mat& hairTexture, const cv::Mat& haircutHairMask, cv::Mat& fullGeometry,
                           const cv::Mat& baldGeometry, const HeadPipelineParameters& parameters, Mesh& haircut);
    ~GeneratedHaircutThread();
    GeneratedHaircutThread(const GeneratedHaircutThread&) = delete;
    GeneratedHaircutThread& operator=(const GeneratedHaircutThread&) = delete;

    // Joins the thread and rethrows the exception that ended it, if any (once).
    void wait();

private:
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace vantor
