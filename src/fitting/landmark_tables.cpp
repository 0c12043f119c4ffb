/*
 * Holds the three built-in landmark tables as fixed arrays of kLandmarkTableRows rows in landmark
 * order, and landmarkTable hands one out by kind. A row either carries a measured face and
 * barycentric weights or, in the two full templates, a generated face with equal weights of one
 * third, which places the landmark at that face's centroid. The Nicp table marks unused landmarks
 * with kNone and zero weights, so a caller must compare the face with kNoLandmarkFace before
 * indexing a mesh. The returned pointers refer to static storage that lives for the whole program
 * and must not be freed.
 */
#include "fitting/landmark_tables.h"

namespace vantor {
namespace {

// Local short name so the rows stay readable; it equals kNoLandmarkFace, the largest size_t, so it
// can never match the index of a face in a real mesh.
constexpr size_t kNone = kNoLandmarkFace;
// Three equal weights place the point at the face centroid; in float, 3 * 0.333333343 gives
// 1.0000001, which is within the rounding that the header allows for the weight sum.
constexpr float kThird = 1.0f / 3.0f;

// Fitting template: the jaw line and the two outer brow ends are not used for fitting.
const LandmarkTableRow kNicpTable[kLandmarkTableRows] = {
    {kNone, 0.0f, 0.0f, 0.0f},  // 0
    {kNone, 0.0f, 0.0f, 0.0f},  // 1
    {kNone, 0.0f, 0.0f, 0.0f},  // 2
    {kNone, 0.0f, 0.0f, 0.0f},  // 3
    {kNone, 0.0f, 0.0f, 0.0f},  // 4
    {kNone, 0.0f, 0.0f, 0.0f},  // 5
    {kNone, 0.0f, 0.0f, 0.0f},  // 6
    {kNone, 0.0f, 0.0f, 0.0f},  // 7
    {kNone, 0.0f, 0.0f, 0.0f},  // 8
    {kNone, 0.0f, 0.0f, 0.0f},  // 9
    {kNone, 0.0f, 0.0f, 0.0f},  // 10
    {kNone, 0.0f, 0.0f, 0.0f},  // 11
    {kNone, 0.0f, 0.0f, 0.0f},  // 12
    {kNone, 0.0f, 0.0f, 0.0f},  // 13
    {kNone, 0.0f, 0.0f, 0.0f},  // 14
    {kNone, 0.0f, 0.0f, 0.0f},  // 15
    {kNone, 0.0f, 0.0f, 0.0f},  // 16
    {kNone, 0.0f, 0.0f, 0.0f},  // 17
    {12289, 0.361568f, 0.518045f, 0.120387f},       // 18
    {12270, 0.185863f, 0.522887f, 0.29125f},        // 19
    {12256, 0.706908f, 0.0791818f, 0.213911f},      // 20
    {12468, 0.0618455f, 0.60686f, 0.331295f},       // 21
    {5541, 0.061845f, 0.331295f, 0.60686f},         // 22
    {5329, 0.706907f, 0.21391f, 0.0791822f},        // 23
    {5343, 0.185863f, 0.291251f, 0.522886f},        // 24
    {5360, 0.361568f, 0.120387f, 0.518045f},        // 25
    {kNone, 0.0f, 0.0f, 0.0f},                      // 26
    {6100, 0.58164f, 0.40492f, 0.0134399f},         // 27
    {5199, 0.0105171f, 0.983974f, 0.00550876f},     // 28
    {3414, 0.00918028f, 0.600021f, 0.390798f},      // 29
    {3387, 0.0123164f, 0.488505f, 0.499179f},       // 30
    {9504, 0.0f, 0.0f, 1.0f},                       // 31
    {9708, 0.0f, 1.0f, 0.0f},                       // 32
    {2697, 0.0f, 1.0f, 0.0f},                       // 33
    {2781, 0.0f, 0.0f, 1.0f},                       // 34
    {2576, 0.0f, 0.0f, 1.0f},                       // 35
    {7144, 0.668893f, 0.243911f, 0.0871959f},       // 36
    {13925, 0.011237f, 0.543299f, 0.445464f},       // 37
    {13316, 0.0258109f, 0.902128f, 0.0720613f},     // 38
    {7192, 0.0671034f, 0.00722255f, 0.925674f},     // 39
    {13290, 0.426826f, 0.326623f, 0.246551f},       // 40
    {13296, 0.207999f, 0.400779f, 0.391222f},       // 41
    {265, 0.0671009f, 0.925676f, 0.00722307f},      // 42
    {6389, 0.0258052f, 0.0720613f, 0.902134f},      // 43
    {14437, 0.213592f, 0.34279f, 0.443618f},        // 44
    {217, 0.668893f, 0.0871992f, 0.243907f},        // 45
    {6369, 0.207999f, 0.391228f, 0.400773f},        // 46
    {6363, 0.426828f, 0.246551f, 0.326621f},        // 47
    {9874, 0.301053f, 0.102814f, 0.596132f},        // 48
    {9890, 0.070291f, 0.848261f, 0.0814484f},       // 49
    {9776, 0.591846f, 0.124807f, 0.283347f},        // 50
    {2840, 0.173474f, 0.825917f, 0.000608852f},     // 51
    {2849, 0.591845f, 0.283347f, 0.124807f},        // 52
    {2963, 0.0702891f, 0.0814484f, 0.848263f},      // 53
    {2947, 0.301053f, 0.596128f, 0.102818f},        // 54
    {3476, 0.0892343f, 0.9072f, 0.00356595f},       // 55
    {3490, 0.059711f, 0.876098f, 0.0641914f},       // 56
    {6880, 0.0799823f, 0.919808f, 0.000209531f},    // 57
    {10419, 0.0597102f, 0.0641912f, 0.876099f},     // 58
    {10405, 0.0892354f, 0.00356637f, 0.907198f},    // 59
    {9903, 0.730275f, 0.223385f, 0.0463403f},       // 60
    {9635, 0.272184f, 0.374668f, 0.353148f},        // 61
    {9631, 0.0407343f, 0.495133f, 0.464133f},       // 62
    {2706, 0.211863f, 0.557212f, 0.230925f},        // 63
    {3207, 0.26657f, 0.272212f, 0.461219f},         // 64
    {3435, 0.333836f, 0.621794f, 0.0443697f},       // 65
    {3438, 0.0451253f, 0.835269f, 0.119606f},       // 66
    {10362, 0.218714f, 0.16347f, 0.617817f},        // 67
};

// "head/mobile" full template. Landmarks 0, 4, 8, 57 and 67 come from the template's
// measured placement; every other landmark i sits at the centroid of face 21000 + 7 i,
// a face the resource generator moves onto that landmark's feature.
constexpr LandmarkTableRow mobileChosen(size_t i) { return {21000 + 7 * i, kThird, kThird, kThird}; }

// The array length is fixed by kLandmarkTableRows, so an extra initializer fails to compile, and a
// missing one would leave the last rows value-initialised (face 0, weights 0) without any error.
// Entries go by position, so mobileChosen(i) must sit at row i; for example, row 5 is face 21000 +
// 7 * 5 = 21035 with thirds, and the measured row 57 interrupts the run between mobileChosen(56)
// and mobileChosen(58).
const LandmarkTableRow kMobileTable[kLandmarkTableRows] = {
    {20377, 0.342341989f, 0.0248026997f, 0.632856011f},  // 0
    mobileChosen(1),
    mobileChosen(2),
    mobileChosen(3),
    {29, 0.57773298f, 0.408152997f, 0.0141148996f},  // 4
    mobileChosen(5),
    mobileChosen(6),
    mobileChosen(7),
    {12665, 0.0369838998f, 0.946750998f, 0.0162652005f},  // 8
    mobileChosen(9),  mobileChosen(10), mobileChosen(11), mobileChosen(12), mobileChosen(13),
    mobileChosen(14), mobileChosen(15), mobileChosen(16), mobileChosen(17), mobileChosen(18),
    mobileChosen(19), mobileChosen(20), mobileChosen(21), mobileChosen(22), mobileChosen(23),
    mobileChosen(24), mobileChosen(25), mobileChosen(26), mobileChosen(27), mobileChosen(28),
    mobileChosen(29), mobileChosen(30), mobileChosen(31), mobileChosen(32), mobileChosen(33),
    mobileChosen(34), mobileChosen(35), mobileChosen(36), mobileChosen(37), mobileChosen(38),
    mobileChosen(39), mobileChosen(40), mobileChosen(41), mobileChosen(42), mobileChosen(43),
    mobileChosen(44), mobileChosen(45), mobileChosen(46), mobileChosen(47), mobileChosen(48),
    mobileChosen(49), mobileChosen(50), mobileChosen(51), mobileChosen(52), mobileChosen(53),
    mobileChosen(54), mobileChosen(55), mobileChosen(56),
    {11151, 0.990971982f, 0.00480470015f, 0.00422332017f},  // 57
    mobileChosen(58), mobileChosen(59), mobileChosen(60), mobileChosen(61), mobileChosen(62),
    mobileChosen(63), mobileChosen(64), mobileChosen(65), mobileChosen(66),
    {265, 0.591498971f, 0.171945006f, 0.236555994f},  // 67
};

// "head/legacy" full template, built the same way around its measured rows 0, 8, 21,
// 22, 31, 39, 42 and 67, with face 17100 + 7 i for every other landmark i.
constexpr LandmarkTableRow legacyChosen(size_t i) { return {17100 + 7 * i, kThird, kThird, kThird}; }

// Same positional rule as the mobile table: row 23 is legacyChosen(23), which is face 17100 + 161
// = 17261. Rows 39 and 42 each carry one slightly negative weight, and their sum still comes to 1
// within rounding: 0.0735125 + 0.933721 - 0.0072332 ≈ 1.0000003.
const LandmarkTableRow kLegacyTable[kLandmarkTableRows] = {
    {15733, 0.560877025f, 0.378105015f, 0.0610180981f},  // 0
    legacyChosen(1),  legacyChosen(2),  legacyChosen(3),  legacyChosen(4),  legacyChosen(5),
    legacyChosen(6),  legacyChosen(7),
    {14335, 0.982716978f, 0.0057703699f, 0.0115125002f},  // 8
    legacyChosen(9),  legacyChosen(10), legacyChosen(11), legacyChosen(12), legacyChosen(13),
    legacyChosen(14), legacyChosen(15), legacyChosen(16), legacyChosen(17), legacyChosen(18),
    legacyChosen(19), legacyChosen(20),
    {16880, 0.0618475005f, 0.606867015f, 0.331285f},  // 21
    {9761, 0.0618476011f, 0.331285f, 0.606867015f},   // 22
    legacyChosen(23), legacyChosen(24), legacyChosen(25), legacyChosen(26), legacyChosen(27),
    legacyChosen(28), legacyChosen(29), legacyChosen(30),
    {13788, 0.0f, 0.0f, 1.0f},  // 31
    legacyChosen(32), legacyChosen(33), legacyChosen(34), legacyChosen(35), legacyChosen(36),
    legacyChosen(37), legacyChosen(38),
    {11461, 0.073512502f, 0.933721006f, -0.00723318011f},  // 39
    legacyChosen(40), legacyChosen(41),
    {4340, 0.073512502f, -0.00723318011f, 0.933721006f},  // 42
    legacyChosen(43), legacyChosen(44), legacyChosen(45), legacyChosen(46), legacyChosen(47),
    legacyChosen(48), legacyChosen(49), legacyChosen(50), legacyChosen(51), legacyChosen(52),
    legacyChosen(53), legacyChosen(54), legacyChosen(55), legacyChosen(56), legacyChosen(57),
    legacyChosen(58), legacyChosen(59), legacyChosen(60), legacyChosen(61), legacyChosen(62),
    legacyChosen(63), legacyChosen(64), legacyChosen(65), legacyChosen(66),
    {14746, 0.218712002f, 0.163470998f, 0.617816985f},  // 67
};

}  // namespace

// Picks a table by kind without copying; every path returns one of the three static arrays, so the
// result is never null.
const LandmarkTableRow* landmarkTable(LandmarkTableKind kind) {
    switch (kind) {
        case LandmarkTableKind::Nicp:
            return kNicpTable;
        case LandmarkTableKind::Mobile:
            return kMobileTable;
        case LandmarkTableKind::Legacy:
            // Legacy leaves the switch instead of returning, so it shares the final return with
            // any value outside the enum (an enum class can hold one through a cast); such a value
            // therefore also gets the legacy table.
            break;
    }
    return kLegacyTable;
}

}  // namespace vantor
