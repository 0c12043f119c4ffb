// Names of resource files and folders read from the resources folder, and the fixed
// names of files and folders written to the output folder. Bare names: callers join
// them with "/" (pathJoin). Equal values are distinct constants with distinct roles.
//
// Self-contained on purpose (only <string>): any module may include it alone. The
// constants have internal linkage, so each including unit builds its own copy before
// main; generatedHaircutName* are built from generatedHaircutFilename of the same unit,
// declared before them.
#pragma once

#include <string>

namespace filenames {

// Output files and folders; the model file takes one of the five mesh names.
static const std::string avatarMeshFilename = "model.ply";
// Returned by getAvatarMeshFilename for MESH_FORMAT_OBJ. A new mesh format needs a name here, a
// MeshFormat value, a case in that switch and an entry in kMeshFormatNames at the index equal to
// its enum value.
static const std::string avatarMeshOBJFilename = "model.obj";
static const std::string avatarMeshFbxFilename = "model.fbx";
static const std::string avatarMeshGltfFilename = "model.gltf";
static const std::string avatarMeshGlbFilename = "model.glb";
// The head bound to its skeleton (glTF with its side buffer), beside the model in any format.
static const std::string avatarSkinnedGltfFilename = "model_skinned.gltf";
// Goes with avatarSkinnedGltfFilename. The "_skinned" base keeps both apart from the "model.*"
// mesh names, so a skinned head and a GLTF model can share one output folder.
static const std::string avatarSkinnedBufferFilename = "model_skinned.bin";
// The texture and info files share the "model" base with the five mesh names; only the extension
// tells them apart.
static const std::string avatarTextureFilename = "model.jpg";
static const std::string avatarInfoFilename = "model.json";
static const std::string blendshapesSetsListFilename = "blendshapes.json";
// A folder name, not a file: further names are joined below it.
static const std::string LODFolder = "LOD";
static const std::string morphModelFolder = "morph_models";
// Differs from avatarMeshFilename ("model.ply") by the "_head" suffix, so the head mesh and the
// full model can both be written to one folder.
static const std::string outputMeshFilename = "model_head.ply";
static const std::string outputTextureFilename = "model_head.jpg";

// Names of extra textures.
static const std::string avatarLipsMaskFilename = "lips_mask.png";
// The metallic and roughness maps are JPEG and the normal map is PNG; whatever builds or checks
// these names must keep each extension as given.
static const std::string templateMetallicMapFilename = "metallic_map.jpg";
static const std::string templateRoughnessMapFilename = "roughness_map.jpg";
static const std::string templateNormalMapFilename = "normal_map.png";
static const std::string avatarSlightlyCartoonishTextureFilename = "slightly_cartoonish_texture.jpg";
static const std::string avatarSmoothEyelashesTextureFilename = "smooth_eyelashes_texture.jpg";
static const std::string avatarParametricCartoonishTextureFilename = "cartoonish_texture.jpg";
// This is a folder, while texture_layers.psd below is a separate file whose name differs only by
// its extension.
static const std::string textureLayersTmpFolder = "texture_layers";
static const std::string textureLayersFilename = "texture_layers.psd";

// Template head resources.
static const std::string templatesFolder = "templates";
static const std::string templateFullFilename = "template_full.ply";
static const std::string templateNicpFilename = "template_nicp.ply";
static const std::string templateNicpAlignedFilename = "template_nicp_aligned.ply";
static const std::string templateLODFilename = "template_lod.ply";
static const std::string templateMaskFilename = "template_mask.png";
static const std::string templateSkinBlendingMaskFilename = "template_skin_blending_mask.png";
// Has no "Filename" suffix, unlike the masks around it, but still holds a bare file name.
static const std::string templateTeethMask = "template_teeth_mask.png";
static const std::string ambientOcclusionsMaskFilename = "AO.jpg";
static const std::string templateAlignedWithHaircutsFilename = "template_haircuts.ply";
static const std::string eyesTemplateTextureFilename = "template_eyes.png";
static const std::string eyesTemplateMaskFilename = "template_eyes_mask.png";
static const std::string bonesTemplateFilename = "bones.ply";
static const std::string bonesDataFilename = "bones.bin";
static const std::string skeletonDataFilename = "skeleton.bin";
static const std::string shapeModificationsFolder = "shape_modifications";
// Holds the same "mesh.ply" as bodyTemplateMeshFilename and haircutTemplateFilename; changing one
// leaves the others as they are.
static const std::string shapeModificationsFilename = "mesh.ply";
static const std::string templateLegacyFilename = "template_legacy.ply";
static const std::string templateWatertightFilename = "template_watertight.ply";
static const std::string templateTransferTextureFilename = "template_transfer_texture.ply";
static const std::string templateGltfFilename = "template.gltf";
// A bare name like the rest: the caller joins both the template glTF and this buffer to a folder.
static const std::string templateGltfBufferFilename = "buffer.bin";
static const std::string headTemplateFilename = "template_head.ply";
static const std::string faceTemplateFilename = "template_face.ply";
static const std::string browsMaskFilename = "brows_mask.png";
static const std::string verticesBonesWeightsFilename = "weights.bin";
static const std::string fbxTemplateFilename = "template.fbx";
// Holds a bare folder name, like the "Folder" constants, despite its "Path" suffix.
static const std::string templateAnimationsPath = "animations";
static const std::string templateAnimationsListFilename = "animations_list.txt";
static const std::string bodiesFolder = "bodies";
static const std::string bodyTemplateMeshFilename = "mesh.ply";
static const std::string bodyTemplatePoseFilename = "pose.yml";
static const std::string motionCaptureFolder = "motion_capture";
static const std::string motionCaptureSubmesh = "motion_capture_submesh.ply";
static const std::string matchesInfoFilename = "matches.bin";

// Morphable-model (PCA) data.
static const std::string pcaFolder = "pca";
static const std::string pcaMeanModelFilename = "mean.ply";
static const std::string pcaBinDataFilename = "pca_model.bin";
static const std::string pcaYmlDataFilename = "pca_model.yml";
static const std::string pcaCoeffsFilename = "pca_coeffs.csv";

// Blendshapes.
static const std::string blendshapesFolder = "blendshapes";
// Holds the same value, "list.txt", as blendshapesListFilename2; the two remain separate
// constants.
static const std::string blendshapesNamesListFilename = "list.txt";
static const std::string blendshapesPreprocessedModelFilename = "data.yml";
static const std::string blendshapesDefaultFilename = "right_side.bin";
static const std::string blendshapesListFilename = "blendshapes_list.txt";
static const std::string blendshapesListFilename2 = "list.txt";

// Haircuts.
static const std::string haircutsFolder = "haircuts";
static const std::string haircutsListFilename = "haircuts.json";
static const std::string haircutTemplateFilename = "mesh.ply";
static const std::string haircutTextureFilename = "texture.png";
// These are prefixes, not whole names: the caller supplies the rest, so "cloud_" followed by some
// suffix forms the file name.
static const std::string haircutTransformedCloudFilePrefix = "cloud_";
static const std::string haircutTransformedModelFilePrefix = "model_";
static const std::string haircutTransformedTextureFilePrefix = "texture_";
static const std::string generatedHaircutFilename = "generated";
// Built from generatedHaircutFilename, so it must stay below that line. Within one unit these are
// initialised in declaration order, and moving it higher would concatenate a string not yet
// constructed. Its value is "base/generated".
static const std::string generatedHaircutName = "base/" + generatedHaircutFilename;
// The same name with a single backslash ("\\" in source is one character): base\generated.
static const std::string generatedHaircutNameReserve = "base\\" + generatedHaircutFilename;
static const std::string hairMergedTemplateFilename = "mesh_merged.ply";
static const std::string haircutPreprocessedDataFilename = "data.bin";
static const std::string haircutTextureMaskFilename = "mask.png";
static const std::string haircutPreviewFilename = "preview.png";

// Face detection and landmark networks.
static const std::string deepLearingResourcesFolder = "deep_learning";
static const std::string faceAnalysisResourcesFolder = "face_analysis";
static const std::string fdModelBinary = "facenet.bin";
static const std::string lmStage1 = "dan1r.bin";
static const std::string lmStage2 = "dan2r.bin";
static const std::string lmLandmarksInit = "initLandmarks.csv";
// The constant suffixes count from 0 while the file names count from 1: danv2Stage0 is
// "danv2_stage1r.bin" and danv2MeanShape1 is "danv2_mean_shape2.csv".
static const std::string danv2Stage0 = "danv2_stage1r.bin";
static const std::string danv2Stage1 = "danv2_stage2r.bin";
static const std::string danv2MeanShape0 = "danv2_mean_shape1.csv";
static const std::string danv2MeanShape1 = "danv2_mean_shape2.csv";
static const std::string danv2Config0 = "danv2_config1.json";
static const std::string danv2Config1 = "danv2_config2.json";

// Face-attribute, hair and relighting networks.
static const std::string genderResourcesFolder = "gender_classification";
// Gender, age and race each use a "network" subfolder and "model_rounded.bin"; only their
// resources folders tell them apart.
static const std::string genderNetworkFolder = "network";
static const std::string genderNetworkFilename = "model_rounded.bin";
static const std::string genderCanonicLandmarksFilename = "canonic_landmarks.csv";
static const std::string ageResourcesFolder = "age_classification";
static const std::string ageNetworkFolder = "network";
static const std::string ageNetworkFilename = "model_rounded.bin";
static const std::string ageCanonicLandmarksFilename = "canonic_landmarks.csv";
static const std::string raceResourcesFolder = "race_classification";
static const std::string raceNetworkFolder = "network";
static const std::string raceNetworkFilename = "model_rounded.bin";
static const std::string rotationPredictionFolder = "rotation_predictor";
static const std::string rotationPredictorFilename = "angle.model";
static const std::string hairResourcesFolder = "hair_resources";
static const std::string hairSegmentationFolder = "hair_segmentation";
static const std::string hairClassificationFolder = "hair_classification";
// Uses the same "network" subfolder name as the classifiers, but its network file is "model.bin"
// rather than "model_rounded.bin".
static const std::string hairNetworkFolder = "network";
static const std::string hairNetworkFilename = "model.bin";
static const std::string hairSegCanonicLandmarksFilename = "canonic_landmarks.csv";
static const std::string hairClassList = "haircuts_list.txt";
static const std::string relightingFolder = "relighting";
static const std::string relightingSmallNetFilename = "net_small_qntz.bin";

// Watermark images.
static const std::string watermarkResourcesPath = "watermarks";
static const std::string watermarkMask = "mask.png";
// watermarkLogo and bottomLogoFilename both hold "logo.png"; the folder each is joined to decides
// which file is meant.
static const std::string watermarkLogo = "logo.png";
static const std::string bottomLogoFilename = "logo.png";

// Extra textures recoloured onto the avatar: one folder per texture, holding the five files below.
static const std::string additionalTexturesFolder = "additional_textures";
static const std::string additionalTextureName = "texture.jpg";
// Holds the same "mask.png" as watermarkMask and haircutTextureMaskFilename.
static const std::string additionalTextureMaskName = "mask.png";
static const std::string additionalTextureEyesParametersfilename = "params.json";
static const std::string additionalTextureEdgesDataFilename = "edges.bin";
static const std::string additionalTextureRegularizationMapFilename = "regularization_map.png";

// Resource lists.
static const std::string bustMobileAllParametersListFilename = "resources_all_bust_mobile.json";
static const std::string headMobileAllParametersListFilename = "resources_all_head_mobile.json";
static const std::string bustMobileDefaultParametersListFilename = "resources_default_bust_mobile.json";
static const std::string headMobileDefaultParametersListFilename = "resources_default_head_mobile.json";
static const std::string bustMobileCustomParametersListFilename = "resources_customers_bust_mobile.json";
static const std::string headMobileCustomParametersListFilename = "resources_customers_head_mobile.json";
// Only an "all" list is named for uma.
static const std::string umaAllParametersListFilename = "resources_all_uma.json";
// These three carry no pipeline prefix, unlike the bust- and head-mobile lists above.
static const std::string allResourceListFilename = "resources_all.json";
static const std::string defaultResourceListFilename = "resources_default.json";
static const std::string customResourceListFilename = "resources_customers.json";

// Capture files.
static const std::string imageFilename = "model_texture.jpg";
static const std::string cameraFilename = "intrinsics_ios.yml";
static const std::string poseFilename = "pose_model2image.yml";
static const std::string photoFilename = "photo.jpg";
static const std::string parametersJsonFilename = "parameters.json";

}  // namespace filenames
