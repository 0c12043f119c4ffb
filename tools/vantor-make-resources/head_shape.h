// The analytic head surface every template of the kit is built from.
//
// Frames (metres):
//   R, the reconstruction frame: x right, y down, z away from the viewer; the head's
//     cylinder axis is x = 0, z = 0.05 and the face looks toward -z.
//   T, the template frame: x right, y up, the face toward +z, origin between the ears:
//     T = Rx(pi) * (p - (0, -0.045, 0.05)).
// The surface is a cylinder part r = radius(psi, y) around the axis, for heights
// y in [kCylinderTop, kCylinderBottom], closed on top by a hat whose rings shrink to a
// pole at kCylinderTop - kHatHeight. psi is the angle from the front meridian, positive
// toward +x.
#pragma once

#include <opencv2/core.hpp>

#include <array>

namespace kit {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAxisZ = 0.05;
constexpr double kCylinderTop = -0.1;
constexpr double kCylinderBottom = 0.25;
constexpr double kHatHeight = 0.065;
constexpr double kHeadCentreY = -0.045;

// Scale and origin of the canonical 512 landmark frame relative to frame R: a point P
// projects frontally to (kRoiX0 + kRoiScale * P.x, kRoiY0 + kRoiScale * (P.y + 0.045)).
constexpr double kRoiScale = 1170.0;
constexpr double kRoiX0 = 256.1;
constexpr double kRoiY0 = 193.5;

// Horizontal distance of the surface from the axis at angle psi and height y (bumps
// of the facial features included).
// The cubic smooth step from 0 at e0 to 1 at e1, clamped outside.
double smoothstep(double e0, double e1, double x);

double radius(double psi, double y);

// Surface point on the cylinder part, frame R.
cv::Point3d cylinderPoint(double psi, double y);
// Surface point on the hat, frame R: phi is the polar angle from the pole (0) to the
// cylinder's top ring (pi / 2).
cv::Point3d hatPoint(double psi, double phi);

// Frame changes.
cv::Point3d toTemplateFrame(const cv::Point3d& r);
cv::Point2d projectToRoi(const cv::Point3d& r);

// The surface point whose frontal projection is the canonical-frame point q (512
// frame), frame R. The height of q must fall on the cylinder part.
cv::Point3d surfaceUnderRoiPoint(const cv::Point2d& q);
// Cylinder angle of that point.
double angleUnderRoiPoint(const cv::Point2d& q);

// The 68 canonical landmarks (512 frame) and their surface points (frame R).
std::array<cv::Point2d, 68> canonicalLandmarks();
std::array<cv::Point3d, 68> landmarkTargets();

// Centres of the two eyeballs in frame R (first the image-left eye, landmarks 36-41: the
// subject's right, at x < 0),
// 0.013 behind the surface at the eye centre.
std::array<cv::Point3d, 2> eyeballCentres();
constexpr double kEyeballRadius = 0.012;

// A deterministic value noise in [-1, 1] over space, with features of about
// `scale` metres; the same arguments always give the same value.
double valueNoise(const cv::Point3d& p, double scale, unsigned seed);

}  // namespace kit
