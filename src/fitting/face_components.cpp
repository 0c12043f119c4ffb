/*
 * markConnectedFaces copies the faces that carry one mark into a separate list, splits that list
 * into connected components, and gives every marked face outside the largest component the new
 * mark. removeDegeneratedFaces rebuilds the face list without faces that are too short or repeat
 * an index. When UV lists are given, it filters them in the same pass so they stay aligned with
 * the faces.
 */
#include "fitting/face_components.h"

#include "core/check.h"
#include "meshtools/connected_components.h"

void markConnectedFaces(const std::vector<std::vector<size_t>>& faces, std::vector<unsigned char>& facesMask,
                        unsigned char value, unsigned char newValue) {
    std::vector<std::vector<size_t>> marked;
    std::vector<size_t> markedIndices;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (facesMask[i] != value) continue;
        marked.push_back(faces[i]);
        markedIndices.push_back(i);
    }
    std::vector<std::vector<size_t>> components;
    std::vector<int> componentOfFace;
    vantor::findMeshConnectedByFaceComponents(marked, components, &componentOfFace);
    // With no marked face there is no component and the mask stays as it is.
    if (components.empty()) return;
    size_t best = 0;
    for (size_t c = 1; c < components.size(); ++c)
        if (components[c].size() > components[best].size()) best = c;
    // componentOfFace is indexed like the marked list, and markedIndices maps each entry back to
    // its position in the full face list.
    for (size_t k = 0; k < marked.size(); ++k)
        if (static_cast<size_t>(componentOfFace[k]) != best) facesMask[markedIndices[k]] = newValue;
}

void removeDegeneratedFaces(std::vector<std::vector<size_t>>& faces,
                            std::vector<std::vector<cv::Point2d>>* uvMapping) {
    if (uvMapping) CHECK_EQ(faces.size(), uvMapping->size());
    std::vector<std::vector<size_t>> keptFaces;
    std::vector<std::vector<cv::Point2d>> keptUv;
    for (size_t i = 0; i < faces.size(); ++i) {
        const std::vector<size_t>& face = faces[i];
        // Every pair of indices is compared, so a repeat anywhere in the face removes it, not only
        // a repeat between adjacent indices.
        bool pass = face.size() >= 3;
        for (size_t a = 1; pass && a < face.size(); ++a)
            for (size_t b = 0; b < a; ++b)
                if (face[a] == face[b]) {
                    pass = false;
                    break;
                }
        if (!pass) continue;
        keptFaces.push_back(face);
        if (uvMapping) keptUv.push_back((*uvMapping)[i]);
    }
    faces.swap(keptFaces);
    if (uvMapping) uvMapping->swap(keptUv);
}
