// vantor-kit-face-overlay <plainKit> <photo> <out.png> [width]
//
// Runs the face finder of a plain resources tree (as vantor-make-resources writes it)
// on a photo and writes the photo scaled to `width` pixels (320 by default) with the
// detector's most confident box on the upright photo (red) and the 68 landmarks of the
// face search (green) drawn on it. Exit code 0 when a face was found, 1 otherwise or on
// any error.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <exception>
#include <iostream>
#include <string>

#include "face/danv2_inference.h"
#include "face/face_detector_cnn.h"
#include "face/face_search.h"
#include "face/landmark_drawing.h"
#include "resources/resource_manager.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: vantor-kit-face-overlay <plainKit> <photo> <out.png> [width]\n";
        return 1;
    }
    try {
        const int width = argc == 5 ? std::stoi(argv[4]) : 320;
        if (width < 16) throw std::invalid_argument("width below 16 pixels");
        const cv::Mat photo = cv::imread(argv[2], cv::IMREAD_COLOR);
        if (photo.empty()) throw std::runtime_error(std::string("cannot read the photo ") + argv[2]);

        vantor::ResourceManagerFilesystem manager(argv[1], nullptr);
        vantor::ResourceManager::initializeResourceManager(&manager);
        bool found = false;
        cv::Mat drawn;
        {
            FaceDetectorCNN detector;
            DANV2Inference landmarkDetector;
            cv::Rect box;
            float confidence = 0.0f;
            const bool boxFound = detector.detectConfidentFace(photo, box, &confidence);
            cv::Mat landmarks;
            rawImage2landmarksForAvatar(photo, detector, landmarkDetector, landmarks, nullptr, nullptr, 1.0f);
            found = !landmarks.empty();

            const double scale = static_cast<double>(width) / photo.cols;
            const int height = std::max(1, static_cast<int>(std::lround(photo.rows * scale)));
            cv::resize(photo, drawn, cv::Size(width, height), 0, 0, cv::INTER_AREA);
            if (boxFound) {
                const cv::Rect scaled(cv::Point(static_cast<int>(std::lround(box.x * scale)),
                                                static_cast<int>(std::lround(box.y * scale))),
                                      cv::Point(static_cast<int>(std::lround(box.br().x * scale)),
                                                static_cast<int>(std::lround(box.br().y * scale))));
                cv::rectangle(drawn, scaled, cv::Scalar(0, 0, 255), 2);
            }
            if (found) {
                cv::Mat points = landmarks.reshape(1, 68) * scale;
                vantor::drawLandmarks(drawn, points, cv::Scalar(0, 255, 0), false, 0.0);
            }
        }
        vantor::ResourceManager::initializeResourceManager(nullptr);
        if (!cv::imwrite(argv[3], drawn, {cv::IMWRITE_PNG_COMPRESSION, 9})) throw std::runtime_error(std::string("cannot write ") + argv[3]);
        if (!found) {
            std::cerr << "no face found\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        vantor::ResourceManager::initializeResourceManager(nullptr);
        std::cerr << e.what() << "\n";
        return 1;
    }
}
