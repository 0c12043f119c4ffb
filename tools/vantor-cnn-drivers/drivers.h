// The developer drivers: each runs one network runner on the sample files of a
// developer folder (given by the caller), then writes, shows or prints the result.
#pragma once

#include <string>

// folder: the developer folder holding the layer dumps and sample images; outputs
// are written there too. resources: the folder whose "face_analysis" sub-folder
// holds the networks of the detector and the reenactor (only the drivers of those
// two read it). Both are taken as given.
struct DriverFolders {
    std::string folder;
    std::string resources;
};

void mxnet_cl_test_full(const DriverFolders& f);
void mxnet_glass_test2(const DriverFolders& f);
void mxnet_beard_test(const DriverFolders& f);
void mxnet_smile_test(const DriverFolders& f);
void mxnet_glass_class_err_test(const DriverFolders& f);
void mxnet_beard_class_test(const DriverFolders& f);
void mxnet_glass_class_test(const DriverFolders& f);
void mxnet_seg_test_full(const DriverFolders& f);
void mxnet_head_test(const DriverFolders& f);
void mxnet_relight_portrait_test(const DriverFolders& f);
void mxnet_cart_test_cartoon(const DriverFolders& f);
void mxnet_eyebrow_removal(const DriverFolders& f);
void mxnet_seg_test_cartoon(const DriverFolders& f);
void mxnet_segment_cloth_test(const DriverFolders& f);
void mxnet_body_params_test(const DriverFolders& f);
void mxnet_body_params_test2(const DriverFolders& f);
void mxnet_blazeface_test(const DriverFolders& f);
void mxnet_face_reenact_test(const DriverFolders& f);
void mxnet_face_reenact_test2(const DriverFolders& f);
