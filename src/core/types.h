// The shared enums of the core types, their name tables and converters, and the
// capture-device identifiers.
//
// The name tables have internal linkage: every translation unit that includes this
// header builds its own copy before main and destroys it at exit, so no unit's
// static initialisation depends on another's. The converters read the copy of
// types.cpp. Converters never throw: a value outside its table gives an empty
// string and an ERROR line; a name that matches no entry gives 0, silently.
#pragma once

#include <string>
#include <vector>

enum DeviceOrientation : int {
    DEVICE_ORIENTATION_UNKNOWN = 0,
    DEVICE_ORIENTATION_PORTRAIT = 1,
    DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN = 2,
    DEVICE_ORIENTATION_LANDSCAPE_LEFT = 3,
    DEVICE_ORIENTATION_LANDSCAPE_RIGHT = 4,
    DEVICE_ORIENTATION_FACE_UP = 5,
    DEVICE_ORIENTATION_FACE_DOWN = 6,
};

enum ScanningType : int {
    SCANNING_TYPE_UNKNOWN = 0,
    SCANNING_TYPE_OBJECT = 1,
    SCANNING_TYPE_FACE = 2,
    SCANNING_TYPE_FULL_BODY = 3,
    SCANNING_TYPE_ENVIRONMENT = 4,
};

enum PipelineType : int {
    PIPELINE_TYPE_UNKNOWN = 0,
    PIPELINE_TYPE_OBJECT = 1,
    PIPELINE_TYPE_FACE = 2,
    PIPELINE_TYPE_FULL_BODY = 3,
    PIPELINE_TYPE_ENVIRONMENT = 4,
};

// Length unit of a mesh's coordinates; written to model files as its name.
enum PhysicalUnits : int {
    PHYSICAL_UNITS_UNKNOWN = 0,  // counts as metres
    PHYSICAL_UNITS_METERS = 1,
    PHYSICAL_UNITS_MILLIMETERS = 2,
    PHYSICAL_UNITS_CENTIMETRES = 3,
    PHYSICAL_UNITS_INCHES = 4,
    PHYSICAL_UNITS_FOOT = 5,
};

enum ModelOrientation : int {
    MODEL_ORIENTATION_UNKNOWN = 0,
    MODEL_ORIENTATION_DEFAULT = 1,
    MODEL_ORIENTATION_X = 2,
    MODEL_ORIENTATION_Y = 3,
    MODEL_ORIENTATION_Z = 4,
};

// A group of capture-device identifiers (values 0 to 19); see deviceStringsArr.
enum DeviceType : int {
    DEVICE_TYPE_UNKNOWN = 0,
};

static const std::string DeviceOrientationName[] = {
    "unknown", "portrait", "portrait_upside_down", "landscape_left", "landscape_right", "face_up", "face_down"};

static const std::string ScanningTypeName[] = {
    "unknown", "object_scanning", "face_scanning", "full_body_scanning", "environment_scanning"};

static const std::string PipelineTypeName[] = {
    "unknown_pipeline", "object_pipeline", "face_pipeline", "full_body_pipeline", "environment_pipeline"};

// Hardware identifiers reported by capture devices; consecutive runs form one DeviceType.
static const std::string deviceStringsArr[] = {
    "unknown",
    "iPad3,4", "iPad3,5", "iPad3,6",
    "iPad4,1", "iPad4,2", "iPad4,3",
    "iPad5,3", "iPad5,4",
    "iPad2,5", "iPad2,6", "iPad2,7",
    "iPad4,4", "iPad4,5", "iPad4,6",
    "iPad4,7", "iPad4,8", "iPad4,9",
    "iPad5,1", "iPad5,2",
    "iPad11,1", "iPad11,2",
    "iPad6,7", "iPad6,8",
    "iPad6,3", "iPad6,4",
    "iPad6,11", "iPad6,12", "iPad7,5", "iPad7,6",
    "iPad7,1", "iPad7,2",
    "iPad7,3", "iPad7,4",
    "iPad8,1", "iPad8,2", "iPad8,3", "iPad8,4",
    "IntelRealSense",
    "IntelRealSense D415",
    "IntelRealSense SR300",
    "SamsungUnknownDevice",
    "TangoDevice"};

static const std::string PhysicalUnitsName[] = {"unknown", "meters", "millimeters", "centimetres", "inches", "foot"};

static const std::string ModelOrientationName[] = {"unknown", "default", "X", "Y", "Z"};

// Metres per unit, indexed by PhysicalUnits.
extern const float PhysicalUnitsInMeters[6];

std::string deviceOrientation2string(DeviceOrientation value);
DeviceOrientation string2deviceOrientation(const std::string& name);
std::string scanningType2string(ScanningType value);
ScanningType string2scanningType(const std::string& name);
std::string pipelineType2string(PipelineType value);
PipelineType string2pipelineType(const std::string& name);
std::string physicalUnits2string(PhysicalUnits value);
PhysicalUnits string2physicalUnits(const std::string& name);
std::string modelOrientation2string(ModelOrientation value);
ModelOrientation string2modelOrientation(const std::string& name);

// Factor that turns a length in `from` units into `to` units. An out-of-table unit
// logs an ERROR line naming the first bad argument and gives 1.
float translatePhysicalUnits(PhysicalUnits from, PhysicalUnits to);

// Device identifiers grouped by type: entry t lists the identifiers of type t.
// Empty until the first call of a device-type converter fills it (once, thread-safe).
extern std::vector<std::vector<std::string>> DeviceTypeName;

// Appends the 20 identifier groups to DeviceTypeName. Used by the converters' one-time fill.
void initDeviceTypeNameVector();
// Type of a device identifier; 0 when no identifier matches (exact, case-sensitive).
DeviceType string2deviceType(const std::string& identifier);
// The first identifier of a type's group; empty with an ERROR line above 19.
std::string deviceType2string(DeviceType type);
