// Records that carry a photo into the head pipeline and the finished avatar out of it.
// Plain value types: copied and destroyed member by member.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>

#include "utils/image_reading.h"

namespace vantor {

class Mesh;

// The input photo. The pipeline takes `image` when it is not empty; otherwise a
// non-empty `wideImageFilename` is refused (code 13); otherwise `imageFilename` is read.
struct InputImageData {
    std::string imageFilename;       // path of the photo file
    std::wstring wideImageFilename;  // wide-character path; always empty on this platform
    cv::Mat image;                   // the photo in memory (8-bit BGR), or empty
    // The colour space of `image` (ICC_NONE: sRGB); a photo file's is read with it.
    cv::ICCProfileColorSpace colorSpace = cv::ICC_NONE;
};

// One finished textured model in memory.
struct MireloModel {
    std::vector<cv::Point3f> vertices;           // metres
    std::vector<std::vector<size_t>> faces;      // vertex indices per polygon (triangles in practice)
    // One UV per face corner, parallel to `faces`, normalised to 0..1 of the texture's
    // width (u) and height (v).
    std::vector<std::vector<cv::Point2d>> uvMapping;
    cv::Mat texture;                             // 8-bit BGR
    // Set name -> blendshape name -> one offset per vertex (displacement from `vertices`,
    // same length and order).
    std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> blendshapes;
    std::map<std::string, cv::Mat> additionalTextures;  // output file name -> image
    // Empty, or per vertex the vertex it repeats. A glTF or GLB run hands over the head
    // and the haircut meshes split at their UV seams (one UV a vertex): a seam vertex
    // keeps its index and its repeats, after every unsplit vertex, name it here (any
    // other vertex names itself).
    // Whoever writes the model again joins the copies through it, so that they shade as
    // one vertex.
    std::vector<size_t> vertexSources;

    // Moves a finished mesh in without copying: vertices, faces, UVs, texture and extra
    // textures are exchanged with the mesh's (which gets this record's previous ones),
    // then the UVs, in pixels in the mesh, are divided by the texture's width and
    // height. `blendshapes`, `vertexSources` and the mesh's other fields are not
    // touched. A mesh without a texture image fails a check after the exchange.
    void swapData(Mesh& mesh);
};

// The whole result of one pipeline run. Empty (and `info` null) when made.
struct AvatarData : MireloModel {
    Json::Value info;                                  // the content of "model.json"
    std::map<std::string, MireloModel> haircutModels;  // haircut name -> model
};

}  // namespace vantor
