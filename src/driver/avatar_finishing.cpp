// Avatar finishing: shape modifications, decomposition, eyes, haircuts and blendshape
// sets on the fitted head, then the lips mask, the texture size and the generated
// haircut joined to the head.
#include "driver/avatar_finishing.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/filenames.h"
#include "core/types.h"
#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"
#include "driver/template_resources.h"
#include "fitting/blendshape_creation.h"
#include "fitting/blendshape_decomposition.h"
#include "fitting/deformation_transfer.h"
#include "fitting/joint_decomposition.h"
#include "fitting/shape_modifications.h"
#include "geometry/rigid_transform.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "resources/resource.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"
#include "stages/eye_recoloring.h"
#include "stages/haircut_transformation.h"
#include "stages/texture_filling.h"
#include "texture/lips_mask.h"
#include "texture/skin_color.h"
#include "utils/path_join.h"
#include "utils/path_names.h"
#include "utils/string_utils.h"

// The extra macro level expands CV_8UC1 before CHECK stringises it.
#define DRIVER_CHECK(condition) CHECK(condition)

namespace vantor {
namespace {

// The mesh with the template's topology: the head itself on the fitting path, the
// fitted template otherwise (the merged head has a topology of its own).
const Mesh& templateTopologyMesh(const HeadPipelineRun& run) {
    return run.internal->fitTemplate ? run.head : run.fittedTemplate;
}

std::vector<cv::Point3f> readPlyVertices(const std::string& name) {
    // Only vertex positions are requested; every other output pointer is null.
    std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
    std::vector<cv::Point3f> vertices;
    tesmo::loadModelFromBinPLY(resource->getStream(), &vertices, nullptr, nullptr, nullptr, nullptr, nullptr);
    return vertices;
}

void transformHaircuts(HeadPipelineRun& run) {
    const HeadPipelineParameters& params = run.params;
    LOG(INFO) << "Transforming haircuts...";
    const std::vector<cv::Point3f>& initialTemplateVertices = run.templateVertices;
    std::vector<cv::Point3f> specialTemplateVerticesForHaircuts;
    // The haircut template stands in for the template vertices index by index, so it must have the
    // same count.
    if (run.internal->useHaircutTemplate) {
        specialTemplateVerticesForHaircuts =
            readPlyVertices(pathJoin(run.templateFolder, filenames::templateAlignedWithHaircutsFilename));
        CHECK_EQ(specialTemplateVerticesForHaircuts.size(), initialTemplateVertices.size());
    }
    const std::vector<cv::Point3f>& haircutTemplate =
        run.internal->useHaircutTemplate ? specialTemplateVerticesForHaircuts : initialTemplateVertices;
    const Mesh& head = templateTopologyMesh(run);
    // With no files written, an empty folder is passed. The avatar's haircut models are filled
    // only when fillAvatarData is set.
    transformHairsFast(haircutTemplate, head.vertices, head.faces, run.haircuts,
                       run.writeFiles ? run.outputFolderForWriting() : std::string(),
                       run.producedHaircuts, params.encryptOutputFiles, params.saveHaircutMeshes, run.writeFiles,
                       run.fillAvatarData, params.outputMeshFormat, -1,
                       run.fillAvatarData ? &run.avatar->haircutModels : nullptr);
    LOG(INFO) << "done.";
}

// Shape modifications are made for the template's vertices, so only a head that is the
// fitted template takes them. Any other head (the bust's merge of template and
// reconstruction, whose vertex count even depends on the photo) would fail every
// entry's vertex-count check: the entries that would apply are reported and left out.
void applyRequestedShapeModifications(HeadPipelineRun& run) {
    const std::map<std::string, float>& modifications = run.params.shapeModifications;
    // A head that is not the fitted template takes none of the modifications. Each entry that
    // would apply gets its own ERROR line.
    if (!run.internal->fitTemplate) {
        for (const auto& [name, weight] : modifications) {
            // note: the neck styling entries belong to the template fitting, which took them.
            if (weight == 0.f || endsWith(name, "female_neck")) continue;
            LOG(ERROR) << "Shape modification \"" << name
                       << "\" not applied: only a fitted template head takes shape modifications";
        }
        return;
    }
    LOG(INFO) << "Applying shape modifications...";
    // The modifications change run.head in place, measured against the template vertices.
    applyShapeModifications(run.head.vertices, run.head.faces, run.templateVertices,
                            filenames::shapeModificationsFolder, modifications, nullptr);
    LOG(INFO) << "done.";
}

// The base vertices of one blendshape set; a missing or damaged file throws, and the set
// is left out like any set whose creation fails.
std::vector<cv::Point3f> readSetVertices(const std::string& folder) {
    std::unique_ptr<Resource> resource = getPresentResource(pathJoin(folder, "vertices.ply"));
    std::vector<cv::Point3f> vertices;
    tesmo::loadModelFromBinPLY(resource->getStream(), &vertices, nullptr, nullptr, nullptr, nullptr, nullptr);
    return vertices;
}

}  // namespace

// The requested subtype is tested first, so a requested UMA2_MALE or UMA2_FEMALE gets the skeleton
// whatever it resolved to; otherwise only a resolved TINDRA_MALE or TINDRA_FEMALE gets
// coefficients.
Decomposition decompositionFor(HeadPipelineSubtype requested, HeadPipelineSubtype resolved) {
    if (requested == UMA2_MALE || requested == UMA2_FEMALE) return Decomposition::Skeleton;
    if (resolved == TINDRA_MALE || resolved == TINDRA_FEMALE) return Decomposition::Coefficients;
    return Decomposition::None;
}

void decomposeFittedHead(HeadPipelineRun& run) {
    switch (decompositionFor(run.params.subtype, run.subtype)) {
        case Decomposition::Skeleton: {
            // note: "bones.bin" is a file of the output folder; with no files written
            // (output mode 2) the head is still fitted to the rig, and nothing is kept.
            std::string bones = runDecomposeTransform(run.head, run.params.allowModifyVertices,
                                                      pathJoin(run.templateFolder, filenames::bonesTemplateFilename),
                                                      pathJoin(run.templateFolder, filenames::bonesDataFilename));
            // The bones text is kept only when files are written.
            if (run.writeFiles) run.bonesFile = std::move(bones);
            break;
        }
        case Decomposition::Coefficients:
            // The resolved subtype is passed by address, so this call may change run.subtype.
            runDecomposeTransformTindra(run.head, run.modelInfo["coeffs"], run.templateFolder, &run.subtype);
            break;
        case Decomposition::None:
            LOG(WARNING) << "There is no decomposition for this subtype";
            break;
    }
}

void recolorAvatarEyes(HeadPipelineRun& run) {
    const HeadPipelineParameters& params = run.params;
    cv::Mat& texture = run.head.parametrization.texture;
    LOG(INFO) << "Recoloring eyes...";
    // The first scheme wins when both flags are set; with neither flag only the two log lines are
    // written.
    if (params.parametricEyesTexture) {
        runRecolorEyesV1(run.templateFolder, params, texture, run.scleraColor, run.irisColor, params.addGlare,
                         params.addEyelidShadow);
    } else if (params.parametricEyesTextureV2) {
        const std::string eyesFolder = pathJoin(run.templateFolder, "parametric_eyes_texture_v2");
        const cv::Mat eyesMask = readTemplateImage(pathJoin(run.templateFolder, filenames::eyesTemplateMaskFilename));
        const cv::Mat eyes = readTemplateImage(pathJoin(eyesFolder, "template_full.jpg"));
        // copyTo into a view of a different type would reallocate the view instead of writing into
        // the texture. A larger image would leave the texture's bounds, so both cases are stopped
        // here.
        CHECK(eyes.cols <= texture.cols && eyes.rows <= texture.rows && eyes.type() == texture.type())
            << "the eyes template does not fit the head texture";
        // The template is pasted into the texture's top-left corner, only where the eyes mask is
        // set, before the second scheme recolours it.
        eyes.copyTo(texture(cv::Rect(0, 0, eyes.cols, eyes.rows)), eyesMask);
        runRecolorEyesV2(eyesFolder, params, texture, run.scleraColor, run.irisColor);
    }
    LOG(INFO) << "done.";
}

void createBlendshapeSets(HeadPipelineRun& run) {
    const bool fittingPath = run.internal->fitTemplate;
    const Mesh& base = templateTopologyMesh(run);
    LOG(INFO) << "Creating blendshapes...";
    for (const std::string& name : run.params.blendshapes) {
        // An empty name, or one that leaves the blendshapes folder, is skipped before any file is
        // opened.
        if (name.empty() || !isRelativeNameInside(name)) {
            LOG(ERROR) << "Blendshape set skipped: its name \"" << name << "\" leaves the folder \""
                       << filenames::blendshapesFolder << "\"";
            continue;
        }
        const std::string folder = pathJoin(filenames::blendshapesFolder, name);
        try {
            const std::vector<cv::Point3f> setVertices = readSetVertices(folder);
            const size_t blendshapesVerticesCount = setVertices.size();

            // The set covers the first N vertices of the base, so a longer base is cut to N. For
            // example, a base of 12000 vertices and a set of 10000 keeps the first 10000. A base
            // shorter than the set fails the check below.
            std::vector<cv::Point3f> transformedBlendshapesVertices = base.vertices;
            if (transformedBlendshapesVertices.size() > blendshapesVerticesCount) {
                transformedBlendshapesVertices.resize(blendshapesVerticesCount);
            }
            CHECK_EQ(transformedBlendshapesVertices.size(), blendshapesVerticesCount);
            std::vector<std::vector<size_t>> faces;
            // Only faces whose corners all lie below the set's vertex count are kept. With a count
            // of 10000, a face {9998, 9999, 10001} is dropped.
            for (const std::vector<size_t>& face : base.faces) {
                if (std::all_of(face.begin(), face.end(),
                                [&](size_t v) { return v < blendshapesVerticesCount; })) {
                    faces.push_back(face);
                }
            }

            std::vector<std::string> names;
            std::vector<std::vector<cv::Point3f>> vectors;
            // On the fitting path the offsets are made on the template topology. They are then
            // padded with zeros to the head's vertex count, so vertices past the set stay still.
            if (fittingPath) {
                createBlendshapes(transformedBlendshapesVertices, faces, setVertices, folder, names, vectors);
                for (std::vector<cv::Point3f>& vector : vectors) {
                    vector.resize(run.head.vertices.size(), cv::Point3f(0, 0, 0));
                }
            } else {
                // Otherwise this overload is given the head's own vertices and faces next to the
                // cut template, and its offsets are made for the head's topology.
                createBlendshapes(run.head.vertices, run.head.faces, setVertices, transformedBlendshapesVertices,
                                  faces, folder, names, vectors);
            }
            CHECK_EQ(names.size(), vectors.size());
            // note: built aside, so a set that fails half-way leaves nothing behind.
            std::map<std::string, std::vector<cv::Point3f>> set;
            for (size_t k = 0; k < names.size(); ++k) {
                set[names[k]] = std::move(vectors[k]);
            }
            for (auto& entry : set) {
                // Shapes are merged into the set's entry by name, so a set name listed twice
                // refills the same entry, and later shapes replace same-named earlier ones.
                run.blendshapes[name][entry.first] = std::move(entry.second);
            }
        } catch (...) {
            LOG(ERROR) << "Can't create blendshapes set from folder: " << folder << " (" << currentExceptionText() << ")";
        }
    }

    // After coincident vertices were merged, each offset array is read again through
    // run.reindexation, entry i taking the value at reindexation[i]. Every array must already have
    // reindexation's length.
    if (run.internal->mergeCoincidentVertices) {
        const std::vector<size_t>& reindexation = run.reindexation;
        for (auto& set : run.blendshapes) {
            for (auto& blendshape : set.second) {
                CHECK_EQ(blendshape.second.size(), reindexation.size());
                std::vector<cv::Point3f>& values = blendshape.second;
                for (size_t i = 0; i < values.size(); ++i) {
                    values[i] = values[reindexation[i]];
                }
            }
        }
    }
    LOG(INFO) << "done.";
}

void addLipsMask(HeadPipelineRun& run, const LipsLandmarkDetectors& detectors) {
    // note: an optional item; a missing or damaged template and a failed computation all
    // leave the mask out with one ERROR line.
    try {
        std::unique_ptr<Resource> resource =
            getPresentResource(pathJoin(run.templateFolder, filenames::avatarLipsMaskFilename));
        const Mesh& mesh = run.head;
        // The template mask must match the head texture's size and be single-channel 8-bit.
        // finishAvatar calls this before the texture is resized.
        const cv::Mat initialTextureMask = resourceToImage(*resource, -1);
        CHECK_EQ(initialTextureMask.size(), mesh.parametrization.texture.size());
        DRIVER_CHECK(initialTextureMask.type() == CV_8UC1);
        LipsInfoComputer computer(detectors);
        // precompute runs on the head before compute, and both use the same head.
        computer.precompute(run.head);
        computer.compute(run.head, initialTextureMask);
        // The mask is stored under the template file's name as one of the head's extra textures.
        run.head.additionalTextures[filenames::avatarLipsMaskFilename] = computer.lipsMask;
    } catch (...) {
        LOG(ERROR) << "The lips mask is left out (" << currentExceptionText() << ")";
    }
}

void joinGeneratedHaircut(HeadPipelineRun& run) {
    // Nothing happens, not even the releases below, unless a generated haircut was requested.
    if (!run.generatedHaircutRequested) {
        return;
    }
    bool failed = false;
    std::string cause;
    if (run.haircutThread) {
        // The thread is moved out of the run, so it is waited for at most once and destroyed when
        // this block ends. A throw from wait is kept as the cause.
        std::unique_ptr<GeneratedHaircutThread> thread = std::move(run.haircutThread);
        try {
            thread->wait();
        } catch (...) {
            failed = true;
            cause = currentExceptionText();
        }
    }
    // These generation inputs are released on every path once the thread has been waited for,
    // whether or not it failed.
    run.hairTexture.release();
    run.fullGeometry.release();
    run.baldGeometry.release();
    run.hairMask.release();
    run.haircutMask.release();

    if (!failed) {
        try {
            Mesh& haircut = run.generatedHaircut;
            const Mesh& head = run.head;
            const bool fitTemplate = run.internal->fitTemplate;
            // With a fitted template, the haircut follows the head by deformation transfer from
            // the fitted template's vertices to the head. Otherwise it is moved by
            // run.viewingPose, which finishAvatar sets just before.
            if (fitTemplate) {
                transferTransform2(run.fittedTemplateVertices, head.faces, head.vertices, haircut.vertices,
                                   haircut.faces, true, 1e-5f, 0.01f, 0.f, 1e-4f, 0.f, 1e-4f, false);
            } else {
                std::vector<cv::Point3f> moved;
                project3dPoints(haircut.vertices, run.viewingPose, moved);
                haircut.vertices.swap(moved);
            }
            realignHaircut(head.vertices, head.faces, haircut.vertices, haircut.faces,
                           fitTemplate ? 0.001f : 0.0005f, 0.01f);
        } catch (...) {
            failed = true;
            cause = currentExceptionText();
        }
    }
    // Clearing the request flag and the mesh tells the output steps to skip the generated haircut.
    if (failed) {
        LOG(ERROR) << "Unsuspected error generated haircut processing! (" << cause << ")";
        run.generatedHaircutRequested = false;
        run.generatedHaircut = Mesh(std::string());
    }
}

void finishAvatar(HeadPipelineRun& run, const LipsLandmarkDetectors& lipsDetectors) {
    const HeadPipelineParameters& params = run.params;
    const HeadPipelineInternalParameters& internal = *run.internal;

    // On the template stage the steps run in order. Shape modifications change run.head before the
    // decomposition reads it. Haircuts and blendshape sets are made after both, with progress
    // marks between them.
    if (run.templateStage) {
        if (!params.shapeModifications.empty()) {
            applyRequestedShapeModifications(run);
        }
        if (internal.decomposeFittedMesh) {
            decomposeFittedHead(run);
        }
        run.progress(0.74f);
        if (run.eyeRecoloringWanted) {
            recolorAvatarEyes(run);
        }
        run.progress(0.75f);
        if (!run.haircuts.empty()) {
            transformHaircuts(run);
        }
        run.progress(0.8f);
        if (!params.blendshapes.empty()) {
            createBlendshapeSets(run);
        }
    } else if (run.skinColorWanted) {
        cv::Mat mask;
        run.skinColor = computeSkinColor(run.photo, &run.landmarks, mask, internal.skinColorFlag);
    }
    run.progress(0.85f);

    // Only a head that is neither fitted nor merged is projected. The viewingPose written here is
    // what joinGeneratedHaircut uses on that path, so this must come first.
    if (!internal.fitTemplate && !internal.mergeWithTemplate) {
        run.head.projectToMeshlabSystem(DEVICE_ORIENTATION_LANDSCAPE_LEFT, nullptr, &run.viewingPose);
    }
    if (params.lipsMask) {
        addLipsMask(run, lipsDetectors);
    }
    // A zero-area size keeps the texture as it is. The resize comes after the lips mask, whose
    // template is checked against the texture's size at that point.
    if (params.textureSize.area() > 0) {
        resizeMeshTexture(run.head, params.textureSize);
    }
    joinGeneratedHaircut(run);
    run.progress(0.94f);
}

// This overload uses the default detectors for the lips mask.
void finishAvatar(HeadPipelineRun& run) { finishAvatar(run, defaultLipsLandmarkDetectors()); }

}  // namespace vantor
