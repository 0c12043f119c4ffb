/*
 * Converts the enums of types.h to and from their names by indexing the header's name tables, and
 * converts lengths between physical units. It also splits the device identifiers into one list per
 * type. Name lookups are linear exact matches that fall back to value 0. The device lists are
 * built on first use under std::call_once before either device converter reads them.
 */
#include "core/types.h"

#include <iterator>
#include <mutex>

#include "core/check.h"

const float PhysicalUnitsInMeters[6] = {1.0f, 1.0f, 0.001f, 0.01f, 0.0254f, 0.3048f};

std::vector<std::vector<std::string>> DeviceTypeName;

namespace {

// N comes from the array type, so a value cast from an out-of-range integer is logged and gives an
// empty string instead of being used as an index.
template <typename Enum, size_t N>
std::string enumToString(Enum value, const std::string (&table)[N], const char* message) {
    const int index = static_cast<int>(value);
    if (index >= 0 && static_cast<size_t>(index) < N) {
        return table[index];
    }
    LOG(ERROR) << message << index;
    return std::string();
}

// The first match wins; a name missing from the table gives value 0 without logging, which cannot
// be told apart from the table's first name.
template <typename Enum, size_t N>
Enum stringToEnum(const std::string& name, const std::string (&table)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (table[i] == name) {
            return static_cast<Enum>(i);
        }
    }
    return static_cast<Enum>(0);
}

// Sizes of the consecutive identifier runs of deviceStringsArr, by device type.
const size_t kDeviceTypeGroupSizes[] = {1, 3, 3, 2, 3, 3, 3, 2, 2, 2, 2, 4, 2, 2, 4, 1, 1, 1, 1, 1};
// There are 20 groups, so the types run from 0 to 19; the sizes sum to 43, the length of
// deviceStringsArr, and must change along with it.
constexpr int kDeviceTypeCount = static_cast<int>(std::size(kDeviceTypeGroupSizes));

std::once_flag deviceTypeNameFilled;

void fillDeviceTypeNames() {
    // Concurrent first callers wait until the fill has finished, and the fill runs only once
    // through this function.
    std::call_once(deviceTypeNameFilled, initDeviceTypeNameVector);
}

}  // namespace

std::string deviceOrientation2string(DeviceOrientation value) {
    return enumToString(value, DeviceOrientationName, "invalid device orientation: ");
}
DeviceOrientation string2deviceOrientation(const std::string& name) {
    return stringToEnum<DeviceOrientation>(name, DeviceOrientationName);
}
std::string scanningType2string(ScanningType value) {
    return enumToString(value, ScanningTypeName, "invalid scanning type: ");
}
ScanningType string2scanningType(const std::string& name) {
    return stringToEnum<ScanningType>(name, ScanningTypeName);
}
std::string pipelineType2string(PipelineType value) {
    return enumToString(value, PipelineTypeName, "invalid pipeline type: ");
}
PipelineType string2pipelineType(const std::string& name) {
    return stringToEnum<PipelineType>(name, PipelineTypeName);
}
std::string physicalUnits2string(PhysicalUnits value) {
    return enumToString(value, PhysicalUnitsName, "invalid physical units: ");
}
PhysicalUnits string2physicalUnits(const std::string& name) {
    return stringToEnum<PhysicalUnits>(name, PhysicalUnitsName);
}
std::string modelOrientation2string(ModelOrientation value) {
    return enumToString(value, ModelOrientationName, "invalid model orientation: ");
}
ModelOrientation string2modelOrientation(const std::string& name) {
    return stringToEnum<ModelOrientation>(name, ModelOrientationName);
}

// Example: from millimetres to centimetres gives 0.001 / 0.01 = 0.1, and from inches to
// millimetres gives 0.0254 / 0.001 = 25.4.
float translatePhysicalUnits(PhysicalUnits from, PhysicalUnits to) {
    const auto valid = [](PhysicalUnits u) { return u >= 0 && u < static_cast<int>(std::size(PhysicalUnitsInMeters)); };
    if (!valid(from)) {
        LOG(ERROR) << "invalid physical units: " << static_cast<int>(from);
        return 1.0f;
    }
    if (!valid(to)) {
        LOG(ERROR) << "invalid physical units: " << static_cast<int>(to);
        return 1.0f;
    }
    return PhysicalUnitsInMeters[from] / PhysicalUnitsInMeters[to];
}

// Each call appends another 20 groups, each copying the next groupSize identifiers, so only the
// first group set is what the converters index.
void initDeviceTypeNameVector() {
    size_t next = 0;
    for (size_t groupSize : kDeviceTypeGroupSizes) {
        DeviceTypeName.emplace_back(deviceStringsArr + next, deviceStringsArr + next + groupSize);
        next += groupSize;
    }
}

DeviceType string2deviceType(const std::string& identifier) {
    fillDeviceTypeNames();
    // Groups are searched in type order, so the identifier "unknown" maps to type 0, the same
    // result as an unmatched identifier.
    for (int type = 0; type < kDeviceTypeCount; ++type) {
        for (const std::string& candidate : DeviceTypeName[type]) {
            if (candidate == identifier) {
                return static_cast<DeviceType>(type);
            }
        }
    }
    return DEVICE_TYPE_UNKNOWN;
}

std::string deviceType2string(DeviceType type) {
    fillDeviceTypeNames();
    const int index = static_cast<int>(type);
    if (index < 0 || index >= kDeviceTypeCount) {
        LOG(ERROR) << "invalid device type: " << index;
        return std::string();
    }
    // No group size is 0, so front() always exists; for example, type 1 gives "iPad3,4".
    return DeviceTypeName[index].front();
}
