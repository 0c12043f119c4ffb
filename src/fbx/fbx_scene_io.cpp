// Maps scenes of our FBX layer onto the binary FBX container and back: the exporter's
// and importer's file work.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "fbx/fbx_binary.h"
#include "fbx/fbx_scene.h"
#include "utils/output_file.h"

using fbxfile::Node;
using fbxfile::Property;

namespace {

// Stored as the Creator record of the header that headerExtension builds.
const char kCreator[] = "Vantor FBX layer";
// Written as the single KeyAttrFlags entry of each exported curve, where KeyAttrRefCount shares it
// across all of that curve's keys.
constexpr int32_t kKeyFlagsLinearAuto = 0x104;  // linear interpolation, automatic tangent

// Reads a file's bytes unchanged in binary mode. ok becomes false when the file cannot be opened.
// Otherwise ok reports how the read ended, so callers decide on ok and not on the returned text.
std::string readWholeFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ok = false;
        return std::string();
    }
    std::ostringstream out;
    out << in.rdbuf();
    // After the buffer is copied, the read counts as successful when the stream is still good or
    // has only reached end of file.
    ok = static_cast<bool>(in) || in.eof();
    return out.str();
}

// The model and node-attribute subtype of a joint.
const char* skeletonTypeName(FbxSkeleton::EType type) {
    // Every type other than eRoot and eLimb falls to "LimbNode", eLimbNode included.
    // SceneReader::readObject maps the three names back, and it creates no skeleton for any other
    // subtype.
    switch (type) {
        case FbxSkeleton::eRoot: return "Root";
        case FbxSkeleton::eLimb: return "Limb";
        default: return "LimbNode";
    }
}

std::string baseName(const std::string& path) {
    // Keeps the text after the last '/', or the whole path when there is none: "maps/wood.png"
    // gives "wood.png", and "wood.png" stays as it is.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A "P" record of a Properties70 block.
Node& addP(Node& block, const std::string& name, const std::string& type, const std::string& label,
           const std::string& flags) {
    // A P record opens with four descriptive strings in this order: name, type, label, flags.
    // Because the record is returned, the caller can append the value properties after them, and
    // the reader's single and triple find those values from index 4 on.
    Node& p = block.child("P");
    p.add(Property::string(name)).add(Property::string(type)).add(Property::string(label)).add(Property::string(flags));
    return p;
}

void addColour(Node& block, const std::string& name, const FbxDouble3& c) {
    // A colour is a P of type "Color" whose three float64 components sit at indexes 4 to 6, the
    // layout that triple reads back.
    addP(block, name, "Color", "", "A")
        .add(Property::float64(c[0]))
        .add(Property::float64(c[1]))
        .add(Property::float64(c[2]));
}

void addNumber(Node& block, const std::string& name, double v) {
    // A scalar P of type "Number" with its value at index 4, where single looks for it.
    addP(block, name, "Number", "", "A").add(Property::float64(v));
}

void addVector(Node& block, const std::string& name, const FbxDouble3& v) {
    // The property name is also written as its type string, so "Lcl Translation" is its own type;
    // the three float64 components follow.
    addP(block, name, name, "", "A").add(Property::float64(v[0])).add(Property::float64(v[1])).add(Property::float64(v[2]));
}

Node& addObject(Node& objects, const std::string& kind, const FbxObject* object, const std::string& className,
                const std::string& subtype) {
    // An object record carries three properties: the unique id as int64, the name combined with
    // className by fbxfile::objectName, and the subtype. The reader finds them at the same
    // positions through idOf, stringAt(n, 1) with stripClass, and stringAt(n, 2).
    Node& n = objects.child(kind);
    n.add(Property::int64(static_cast<int64_t>(object->GetUniqueID())))
        .add(Property::string(fbxfile::objectName(object->GetName(), className)))
        .add(Property::string(subtype));
    return n;
}

void connect(Node& connections, const FbxObject* child, int64_t parent) {
    // An object-to-object link is written as C "OO", then the child id, then the parent id. The
    // parent is passed as a raw id, not as an object, so that 0 can stand for the scene root;
    // readConnection maps 0 back to GetRootNode.
    connections.child("C")
        .add(Property::string("OO"))
        .add(Property::int64(static_cast<int64_t>(child->GetUniqueID())))
        .add(Property::int64(parent));
}

void connectProperty(Node& connections, const FbxObject* child, const FbxObject* parent, const std::string& property) {
    // An object-to-property link, C "OP", binds the child to a named property of the parent.
    // Examples are a curve on a curve node's "d|X" channel or a curve node on a model property.
    connections.child("C")
        .add(Property::string("OP"))
        .add(Property::int64(static_cast<int64_t>(child->GetUniqueID())))
        .add(Property::int64(static_cast<int64_t>(parent->GetUniqueID())))
        .add(Property::string(property));
}

Node layerElementHeader(const std::string& kind, const FbxLayerElement& element, int version) {
    // Builds the common head of a layer element. It holds an int32 layer index (0 here, which UV
    // sets overwrite), the version, the element's name, and its mapping and reference modes as
    // text. Both name tables are indexed by the enum values, so their order must follow the enum
    // order; mappingOf and referenceOf turn the names back on import.
    static const char* mappingNames[] = {"NoMappingInformation", "ByVertice", "ByPolygonVertex", "ByPolygon",
                                         "ByEdge", "AllSame"};
    static const char* referenceNames[] = {"Direct", "Index", "IndexToDirect"};
    Node n(kind);
    n.add(Property::int32(0));
    n.child("Version").add(Property::int32(version));
    n.child("Name").add(Property::string(element.GetName()));
    n.child("MappingInformationType").add(Property::string(mappingNames[element.GetMappingMode()]));
    n.child("ReferenceInformationType").add(Property::string(referenceNames[element.GetReferenceMode()]));
    return n;
}

// ---- export ------------------------------------------------------------------

class SceneWriter {
public:
    // Keeps a reference to the scene, which must outlive the writer. embedMedia decides whether
    // writeTexture reads image files that the texture does not already hold.
    SceneWriter(FbxScene& scene, bool embedMedia) : scene_(scene), embed_(embedMedia) {}

    fbxfile::Document write() {
        // Builds the top-level records in file order. Objects and connections are built before
        // Definitions because writeObjects fills counts, with writeTexture adding Video entries
        // along the way. Definitions is still pushed ahead of them, so the file lists the type
        // counts before the objects.
        fbxfile::Document doc;
        doc.nodes.push_back(headerExtension());
        doc.nodes.push_back(globalSettings());
        doc.nodes.push_back(documents());
        doc.nodes.emplace_back("References");
        Node objects("Objects");
        Node connections("Connections");
        std::map<std::string, int> counts;
        // Must run before definitions(counts), because the counts are complete only once every
        // object has been written.
        writeObjects(objects, connections, counts);
        doc.nodes.push_back(definitions(counts));
        doc.nodes.push_back(std::move(objects));
        doc.nodes.push_back(std::move(connections));
        doc.nodes.push_back(takes());
        return doc;
    }

private:
    Node headerExtension() const {
        // The header is fixed except for the creation stamp. The stamp is the current time in UTC
        // from gmtime_r, and its milliseconds are always 0.
        Node h("FBXHeaderExtension");
        h.child("FBXHeaderVersion").add(Property::int32(1003));
        h.child("FBXVersion").add(Property::int32(7400));
        h.child("EncryptionType").add(Property::int32(0));
        Node& stamp = h.child("CreationTimeStamp");
        stamp.child("Version").add(Property::int32(1000));
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        // tm_year counts years since 1900 and tm_mon counts months from 0, hence the +1900 and +1
        // to store calendar values.
        stamp.child("Year").add(Property::int32(utc.tm_year + 1900));
        stamp.child("Month").add(Property::int32(utc.tm_mon + 1));
        stamp.child("Day").add(Property::int32(utc.tm_mday));
        stamp.child("Hour").add(Property::int32(utc.tm_hour));
        stamp.child("Minute").add(Property::int32(utc.tm_min));
        stamp.child("Second").add(Property::int32(utc.tm_sec));
        stamp.child("Millisecond").add(Property::int32(0));
        h.child("Creator").add(Property::string(kCreator));
        return h;
    }

    Node globalSettings() const {
        // The axis records are fixed values and are not taken from the scene; only the unit scale,
        // time mode and time span come from scene data. The original unit scale repeats the
        // current one, so no unit conversion is recorded. TimeSpanStop is the latest key time of
        // any curve in the scene.
        const FbxGlobalSettings& settings = scene_.GetGlobalSettings();
        Node g("GlobalSettings");
        g.child("Version").add(Property::int32(1000));
        Node& p = g.child("Properties70");
        addP(p, "UpAxis", "int", "Integer", "").add(Property::int32(1));
        addP(p, "UpAxisSign", "int", "Integer", "").add(Property::int32(1));
        addP(p, "FrontAxis", "int", "Integer", "").add(Property::int32(2));
        addP(p, "FrontAxisSign", "int", "Integer", "").add(Property::int32(1));
        addP(p, "CoordAxis", "int", "Integer", "").add(Property::int32(0));
        addP(p, "CoordAxisSign", "int", "Integer", "").add(Property::int32(1));
        addP(p, "OriginalUpAxis", "int", "Integer", "").add(Property::int32(1));
        addP(p, "OriginalUpAxisSign", "int", "Integer", "").add(Property::int32(1));
        addP(p, "UnitScaleFactor", "double", "Number", "").add(Property::float64(settings.GetSystemUnit().GetScaleFactor()));
        addP(p, "OriginalUnitScaleFactor", "double", "Number", "")
            .add(Property::float64(settings.GetSystemUnit().GetScaleFactor()));
        // The time mode is stored as its int32 enum value; SceneReader::timeModeOf accepts it back
        // only as a whole number within int32 range.
        addP(p, "TimeMode", "enum", "", "").add(Property::int32(static_cast<int32_t>(settings.GetTimeMode())));
        addP(p, "TimeSpanStart", "KTime", "Time", "").add(Property::int64(0));
        addP(p, "TimeSpanStop", "KTime", "Time", "").add(Property::int64(lastKeyTime()));
        return g;
    }

    Node documents() const {
        // Writes one document whose id and name are the scene's; RootNode 0 is the id that
        // connections use for the scene root.
        Node d("Documents");
        d.child("Count").add(Property::int32(1));
        Node& doc = d.child("Document");
        doc.add(Property::int64(static_cast<int64_t>(scene_.GetUniqueID())))
            .add(Property::string(scene_.GetName()))
            .add(Property::string("Scene"));
        Node& p = doc.child("Properties70");
        addP(p, "SourceObject", "object", "", "");
        // The first animation stack in scene order is named as active, or an empty name when there
        // is none; takes() names the same stack as Current.
        addP(p, "ActiveAnimStackName", "KString", "", "").add(Property::string(activeStackName()));
        doc.child("RootNode").add(Property::int64(0));
        return d;
    }

    Node definitions(const std::map<std::string, int>& counts) const {
        // The total starts at 1 for the GlobalSettings type, which is not among counts. Example:
        // counts of Model 3 and Geometry 2 give Count 6. Then comes one ObjectType for
        // GlobalSettings, followed by one per entry of counts in the map's sorted key order.
        Node d("Definitions");
        d.child("Version").add(Property::int32(100));
        int total = 1;
        for (const auto& entry : counts) total += entry.second;
        d.child("Count").add(Property::int32(total));
        Node& global = d.child("ObjectType");
        global.add(Property::string("GlobalSettings"));
        global.child("Count").add(Property::int32(1));
        for (const auto& [kind, count] : counts) {
            Node& type = d.child("ObjectType");
            type.add(Property::string(kind));
            type.child("Count").add(Property::int32(count));
        }
        return d;
    }

    Node takes() const {
        // Writes one Take per animation stack, named after the stack with a ".tak" file name.
        // Every take spans 0 to the scene-wide last key time, not just the key times of its own
        // stack's curves.
        Node t("Takes");
        t.child("Current").add(Property::string(activeStackName()));
        for (FbxAnimStack* stack : scene_.objectsOf<FbxAnimStack>()) {
            Node& take = t.child("Take");
            take.add(Property::string(stack->GetName()));
            take.child("FileName").add(Property::string(std::string(stack->GetName()) + ".tak"));
            take.child("LocalTime").add(Property::int64(0)).add(Property::int64(lastKeyTime()));
            take.child("ReferenceTime").add(Property::int64(0)).add(Property::int64(lastKeyTime()));
        }
        return t;
    }

    std::string activeStackName() const {
        // Gives an empty name when the scene has no stacks, so documents() and takes() then write
        // an empty name.
        const auto stacks = scene_.objectsOf<FbxAnimStack>();
        return stacks.empty() ? std::string() : std::string(stacks.front()->GetName());
    }

    int64_t lastKeyTime() const {
        // Scans the keys of every curve in the scene and returns the largest time, but never less
        // than 0. With no curves, or only negative key times, the result is 0. Each call rescans,
        // and the writer calls this several times.
        int64_t last = 0;
        for (FbxAnimCurve* curve : scene_.objectsOf<FbxAnimCurve>()) {
            for (const FbxAnimCurve::Key& key : curve->keys()) last = std::max(last, key.time.Get());
        }
        return last;
    }

    // The mesh a shape belongs to, through channel, blend shape and mesh deformer lists.
    const FbxMesh* baseMeshOf(const FbxShape* shape) const {
        // Searches the blend-shape deformers of every mesh and returns the first mesh whose
        // channels target the shape. It returns null when no mesh reaches the shape, and
        // writeShape then measures from a default vector instead of a base point.
        for (FbxMesh* mesh : scene_.objectsOf<FbxMesh>()) {
            for (int d = 0; d < mesh->GetDeformerCount(FbxDeformer::eBlendShape); ++d) {
                auto* blend = static_cast<FbxBlendShape*>(mesh->GetDeformer(d, FbxDeformer::eBlendShape));
                for (int c = 0; c < blend->GetBlendShapeChannelCount(); ++c) {
                    const FbxBlendShapeChannel* channel = blend->GetBlendShapeChannel(c);
                    for (int s = 0; s < channel->GetTargetShapeCount(); ++s) {
                        if (channel->GetTargetShape(s) == shape) return mesh;
                    }
                }
            }
        }
        return nullptr;
    }

    void writeMesh(Node& objects, const FbxMesh& mesh) {
        // Writes a mesh's geometry record. Control points become a flat x,y,z double array (w is
        // dropped), followed by the polygon corner list, one layer element per normal, UV and
        // material set written, and a Layer 0 that lists them.
        Node& g = addObject(objects, "Geometry", &mesh, "Geometry", "Mesh");
        g.child("Properties70");
        g.child("GeometryVersion").add(Property::int32(124));
        std::vector<double> vertices;
        vertices.reserve(mesh.controlPoints().size() * 3);
        // Each control point adds three values, so n points give 3n doubles; readMesh rejects any
        // length that is not a multiple of 3.
        for (const FbxVector4& p : mesh.controlPoints()) vertices.insert(vertices.end(), {p[0], p[1], p[2]});
        g.child("Vertices").add(Property::doubleArray(std::move(vertices)));
        std::vector<int32_t> indices;
        indices.reserve(mesh.polygonVertices().size());
        // No per-polygon count is stored: the reader finds where each polygon ends from its
        // negative last corner.
        for (int p = 0; p < mesh.GetPolygonCount(); ++p) {
            const int size = mesh.GetPolygonSize(p);
            // For a quad on points 4, 5, 6 and 7 the loop emits 4, 5, 6, -8. ~0 is -1, so a last
            // corner at point 0 is still negative and still marks an end.
            for (int k = 0; k < size; ++k) {
                const int v = mesh.GetPolygonVertex(p, k);
                indices.push_back(k + 1 == size ? ~v : v);  // the last corner is stored as -(index + 1)
            }
        }
        g.child("PolygonVertexIndex").add(Property::int32Array(std::move(indices)));

        Node layer("Layer");
        // Layer 0 holds one LayerElement entry per kind, each pointing at typed index 0. The
        // element records themselves go directly onto the geometry record.
        layer.add(Property::int32(0));
        layer.child("Version").add(Property::int32(100));
        const auto addLayerEntry = [&layer](const std::string& type) {
            Node& entry = layer.child("LayerElement");
            entry.child("Type").add(Property::string(type));
            entry.child("TypedIndex").add(Property::int32(0));
        };
        // Only the first normal set is written, and only its direct array; its mapping and
        // reference modes go into the header.
        if (const FbxGeometryElementNormal* normals = mesh.GetElementNormal(0)) {
            Node n = layerElementHeader("LayerElementNormal", *normals, 101);
            std::vector<double> values;
            for (const FbxVector4& v : normals->GetDirectArray().values()) values.insert(values.end(), {v[0], v[1], v[2]});
            n.child("Normals").add(Property::doubleArray(std::move(values)));
            g.children.push_back(std::move(n));
            addLayerEntry("LayerElementNormal");
        }
        // Every UV set is written, each carrying its own set number in the first property, but
        // Layer 0 lists the UV kind only once, for set 0.
        for (int u = 0; u < mesh.GetElementUVCount(); ++u) {
            const FbxGeometryElementUV* uv = mesh.GetElementUV(u);
            Node n = layerElementHeader("LayerElementUV", *uv, 101);
            n.properties[0] = Property::int32(u);
            std::vector<double> values;
            for (const FbxVector2& v : uv->GetDirectArray().values()) values.insert(values.end(), {v[0], v[1]});
            n.child("UV").add(Property::doubleArray(std::move(values)));
            // The index array is written only when the reference mode is not direct; on import,
            // each index is checked against the number of UV pairs.
            if (uv->GetReferenceMode() != FbxLayerElement::eDirect) {
                n.child("UVIndex").add(Property::int32Array(uv->GetIndexArray().values()));
            }
            g.children.push_back(std::move(n));
            if (u == 0) addLayerEntry("LayerElementUV");
        }
        // Only the first material set is written, and only its index array. This matches the
        // single material set that readMesh creates.
        if (const FbxGeometryElementMaterial* materials = mesh.GetElementMaterial(0)) {
            Node n = layerElementHeader("LayerElementMaterial", *materials, 101);
            n.child("Materials").add(Property::int32Array(materials->GetIndexArray().values()));
            g.children.push_back(std::move(n));
            addLayerEntry("LayerElementMaterial");
        }
        // The layer is appended last, after every element record it refers to.
        g.children.push_back(std::move(layer));
    }

    void writeShape(Node& objects, const FbxShape& shape) {
        // Writes a shape as a geometry record with one index and one offset triple per control
        // point of the shape. A normal array of zeros follows, the same length as the offsets.
        Node& g = addObject(objects, "Geometry", &shape, "Geometry", "Shape");
        g.child("Version").add(Property::int32(100));
        // When no base mesh is found, or for shape points beyond the base's count, offsets are
        // taken from a default FbxVector4. Example: base point (1,2,3) and shape point (1,2,5)
        // give the offset (0,0,2).
        const FbxMesh* base = baseMeshOf(&shape);
        std::vector<int32_t> indexes;
        std::vector<double> offsets;
        const auto& points = shape.controlPoints();
        for (size_t i = 0; i < points.size(); ++i) {
            indexes.push_back(static_cast<int32_t>(i));
            // Shapes are stored as offsets from the base mesh.
            const FbxVector4 origin = base && i < base->controlPoints().size() ? base->controlPoints()[i] : FbxVector4();
            offsets.insert(offsets.end(), {points[i][0] - origin[0], points[i][1] - origin[1], points[i][2] - origin[2]});
        }
        // Taken before the move, since offsets is moved into the Vertices record on the next line.
        const size_t normalCount = offsets.size();
        g.child("Indexes").add(Property::int32Array(std::move(indexes)));
        g.child("Vertices").add(Property::doubleArray(std::move(offsets)));
        g.child("Normals").add(Property::doubleArray(std::vector<double>(normalCount, 0.0)));
    }

    void writeModel(Node& objects, const FbxNode& node) {
        // The model subtype is "Mesh" when the attribute is a mesh and the skeleton's type name
        // when it is a skeleton. It is "Null" otherwise, nodes with no attribute included.
        const FbxNodeAttribute* attribute = node.GetNodeAttribute();
        const bool isMesh = attribute && attribute->GetAttributeType() == FbxNodeAttribute::eMesh;
        const auto* skeleton = dynamic_cast<const FbxSkeleton*>(attribute);
        Node& m = addObject(objects, "Model", &node, "Model",
                            isMesh ? "Mesh" : skeleton ? skeletonTypeName(skeleton->GetSkeletonType()) : "Null");
        m.child("Version").add(Property::int32(232));
        Node& p = m.child("Properties70");
        addVector(p, "Lcl Translation", node.LclTranslation.Get());
        addVector(p, "Lcl Rotation", node.LclRotation.Get());
        addVector(p, "Lcl Scaling", node.LclScaling.Get());
        // DefaultAttributeIndex is written only for texture shading. The reader restores
        // eTextureShading from its mere presence, so this P is what carries that mode through a
        // file.
        if (node.GetShadingMode() == FbxNode::eTextureShading) {
            addP(p, "DefaultAttributeIndex", "int", "Integer", "").add(Property::int32(0));
        }
        // Shading is false only for wireframe; SceneReader does not read this record back.
        m.child("Shading").add(Property::boolean(node.GetShadingMode() != FbxNode::eWireFrame));
        m.child("Culling").add(Property::string("CullingOff"));
    }

    void writeMaterial(Node& objects, const FbxSurfacePhong& phong) {
        // Every colour and factor listed here is stored; on import, each one absent from the file
        // gets its own default instead.
        Node& m = addObject(objects, "Material", &phong, "Material", "");
        m.child("Version").add(Property::int32(102));
        m.child("ShadingModel").add(Property::string("phong"));
        m.child("MultiLayer").add(Property::int32(0));
        Node& p = m.child("Properties70");
        addP(p, "ShadingModel", "KString", "", "").add(Property::string(phong.ShadingModel.Get()));
        addColour(p, "EmissiveColor", phong.Emissive.Get());
        addColour(p, "AmbientColor", phong.Ambient.Get());
        addNumber(p, "AmbientFactor", phong.AmbientFactor.Get());
        addColour(p, "DiffuseColor", phong.Diffuse.Get());
        addNumber(p, "DiffuseFactor", phong.DiffuseFactor.Get());
        addNumber(p, "TransparencyFactor", phong.TransparencyFactor.Get());
        addNumber(p, "ShininessExponent", phong.Shininess.Get());
        addColour(p, "SpecularColor", phong.Specular.Get());
        addNumber(p, "SpecularFactor", phong.SpecularFactor.Get());
    }

    // Writes the texture, and its video with the image bytes when media are embedded.
    void writeTexture(Node& objects, Node& connections, const FbxFileTexture& texture, std::map<std::string, int>& counts) {
        // The full path is kept here for reading the image from disk; the file records below get
        // only its base name.
        const std::string file = texture.GetFileName();
        Node& t = addObject(objects, "Texture", &texture, "Texture", "");
        t.child("Type").add(Property::string("TextureVideoClip"));
        t.child("Version").add(Property::int32(202));
        t.child("TextureName").add(Property::string(fbxfile::objectName(texture.GetName(), "Texture")));
        Node& p = t.child("Properties70");
        addP(p, "UseMaterial", "bool", "", "").add(Property::int32(1));
        // Media names the video with the same objectName and "Video" class that the Video record
        // below uses.
        t.child("Media").add(Property::string(fbxfile::objectName(texture.GetName(), "Video")));
        // Only the file name is recorded: the writing machine's folders stay private, and
        // an image that is not embedded is looked for beside the FBX file.
        t.child("FileName").add(Property::string(baseName(file)));
        t.child("RelativeFilename").add(Property::string(baseName(file)));
        t.child("ModelUVTranslation").add(Property::float64(texture.translation()[0])).add(Property::float64(texture.translation()[1]));
        t.child("ModelUVScaling").add(Property::float64(texture.scale()[0])).add(Property::float64(texture.scale()[1]));
        t.child("Texture_Alpha_Source").add(Property::string("None"));
        t.child("Cropping").add(Property::int32(0)).add(Property::int32(0)).add(Property::int32(0)).add(Property::int32(0));

        // Content already held (read from an FBX file) is always written back: re-saving
        // a file must not lose its images. Image files are read only to embed them.
        std::string content = texture.embeddedContent();
        // The image is read from disk only when embedding is on and nothing is held yet. A file
        // that cannot be read leaves content empty, and the texture is then written without a
        // video.
        if (embed_ && content.empty()) {
            bool ok = true;
            content = readWholeFile(file, ok);
            if (!ok) content.clear();
        }
        if (content.empty()) return;
        // The video is an object of the file only; it takes an id next to its texture's.
        const int64_t videoId = static_cast<int64_t>(texture.GetUniqueID()) + (int64_t{1} << 40);
        // The offset is 2^40, so texture id 5 gives video id 1099511627781. The importer knows the
        // video only by this id and by the OO link to its texture below.
        Node& v = objects.child("Video");
        v.add(Property::int64(videoId))
            .add(Property::string(fbxfile::objectName(texture.GetName(), "Video")))
            .add(Property::string("Clip"));
        v.child("Type").add(Property::string("Clip"));
        Node& vp = v.child("Properties70");
        addP(vp, "Path", "KString", "XRefUrl", "").add(Property::string(baseName(file)));
        v.child("UseMipMap").add(Property::int32(0));
        v.child("Filename").add(Property::string(baseName(file)));
        v.child("RelativeFilename").add(Property::string(baseName(file)));
        // The image bytes go in unchanged as a raw property. SceneReader::readObject keeps them by
        // video id, and readConnection then hands them to the texture the video is linked to.
        v.child("Content").add(Property::raw(content));
        connections.child("C").add(Property::string("OO")).add(Property::int64(videoId)).add(
            Property::int64(static_cast<int64_t>(texture.GetUniqueID())));
        // Counted here because the video exists only when content does; writeObjects counts the
        // texture itself.
        ++counts["Video"];
    }

    void writeCurve(Node& objects, const FbxAnimCurve& curve) {
        // Writes key times as int64 and key values as floats. Default is the first key's value, or
        // 0 when the curve has no keys.
        Node& c = addObject(objects, "AnimationCurve", &curve, "AnimCurve", "");
        c.child("Default").add(Property::float64(curve.keys().empty() ? 0.0 : curve.keys().front().value));
        c.child("KeyVer").add(Property::int32(4009));
        std::vector<int64_t> times;
        std::vector<double> values;
        for (const FbxAnimCurve::Key& key : curve.keys()) {
            times.push_back(key.time.Get());
            values.push_back(key.value);
        }
        const int32_t keyCount = static_cast<int32_t>(times.size());
        c.child("KeyTime").add(Property::int64Array(std::move(times)));
        c.child("KeyValueFloat").add(Property::floatArray(std::move(values)));
        // One attribute block serves all keys because its reference count is the key count: three
        // keys give KeyAttrRefCount {3}. The reader ignores these records and gives every key
        // linear interpolation with automatic tangents.
        c.child("KeyAttrFlags").add(Property::int32Array({kKeyFlagsLinearAuto}));
        c.child("KeyAttrDataFloat").add(Property::floatArray({0.0, 0.0, 0.0, 0.0}));
        c.child("KeyAttrRefCount").add(Property::int32Array({keyCount}));
    }

    void writeObjects(Node& objects, Node& connections, std::map<std::string, int>& counts) {
        // Writes each scene object through the first branch whose type it matches, records the
        // links it owns as connections, and counts records per kind for Definitions. Because
        // dynamic_cast also matches derived types, a type must be tested before its bases for its
        // own branch to be reached. Objects of a type not listed here are not written.
        const FbxNode* root = scene_.GetRootNode();
        for (FbxObject* object : scene_.objects()) {
            if (auto* node = dynamic_cast<FbxNode*>(object)) {
                // The root gets no record; its children connect to id 0 instead.
                if (node == root) continue;
                writeModel(objects, *node);
                ++counts["Model"];
                const FbxNode* parent = node->GetParent();
                // A node without a parent gets no parent connection.
                if (parent) connect(connections, node, parent == root ? 0 : static_cast<int64_t>(parent->GetUniqueID()));
                if (const FbxNodeAttribute* attribute = node->GetNodeAttribute()) {
                    connect(connections, attribute, static_cast<int64_t>(node->GetUniqueID()));
                }
                for (int i = 0; i < node->GetMaterialCount(); ++i) {
                    connect(connections, node->GetMaterial(i), static_cast<int64_t>(node->GetUniqueID()));
                }
            } else if (auto* mesh = dynamic_cast<FbxMesh*>(object)) {
                writeMesh(objects, *mesh);
                ++counts["Geometry"];
                // Every deformer of the mesh, of any type, is linked to it. This is how
                // readConnection reattaches skins and blend shapes through AddDeformer.
                for (int d = 0; d < mesh->GetDeformerCount(); ++d) {
                    connect(connections, mesh->GetDeformer(d), static_cast<int64_t>(mesh->GetUniqueID()));
                }
            } else if (auto* shape = dynamic_cast<FbxShape*>(object)) {
                writeShape(objects, *shape);
                ++counts["Geometry"];
            } else if (auto* blend = dynamic_cast<FbxBlendShape*>(object)) {
                Node& d = addObject(objects, "Deformer", blend, "Deformer", "BlendShape");
                d.child("Version").add(Property::int32(100));
                ++counts["Deformer"];
                for (int c = 0; c < blend->GetBlendShapeChannelCount(); ++c) {
                    connect(connections, blend->GetBlendShapeChannel(c), static_cast<int64_t>(blend->GetUniqueID()));
                }
            } else if (auto* channel = dynamic_cast<FbxBlendShapeChannel*>(object)) {
                // Channels store each target shape's full weight in target order and link the
                // targets in that same order; the reader pairs the n-th shape link with the n-th
                // weight.
                Node& d = addObject(objects, "Deformer", channel, "SubDeformer", "BlendShapeChannel");
                d.child("Version").add(Property::int32(100));
                d.child("DeformPercent").add(Property::float64(channel->DeformPercent.Get()));
                std::vector<double> fullWeights;
                for (int s = 0; s < channel->GetTargetShapeCount(); ++s) {
                    fullWeights.push_back(channel->fullWeight(s));
                    connect(connections, channel->GetTargetShape(s), static_cast<int64_t>(channel->GetUniqueID()));
                }
                d.child("FullWeights").add(Property::doubleArray(std::move(fullWeights)));
                ++counts["Deformer"];
            } else if (auto* skin = dynamic_cast<FbxSkin*>(object)) {
                Node& d = addObject(objects, "Deformer", skin, "Deformer", "Skin");
                d.child("Version").add(Property::int32(101));
                d.child("Link_DeformAcuracy").add(Property::float64(50.0));
                ++counts["Deformer"];
                for (int c = 0; c < skin->GetClusterCount(); ++c) {
                    connect(connections, skin->GetCluster(c), static_cast<int64_t>(skin->GetUniqueID()));
                }
            } else if (auto* cluster = dynamic_cast<FbxCluster*>(object)) {
                Node& d = addObject(objects, "Deformer", cluster, "SubDeformer", "Cluster");
                d.child("Version").add(Property::int32(100));
                // Indexes and weights are both copied for the same count n, so each index keeps
                // its weight at the same position; the reader requires the two lengths to match.
                const int n = cluster->GetControlPointIndicesCount();
                std::vector<int32_t> indexes(cluster->GetControlPointIndices(), cluster->GetControlPointIndices() + n);
                std::vector<double> weights(cluster->GetControlPointWeights(), cluster->GetControlPointWeights() + n);
                d.child("Indexes").add(Property::int32Array(std::move(indexes)));
                d.child("Weights").add(Property::doubleArray(std::move(weights)));
                // The file's "Transform" is the mesh's bind matrix relative to the joint's:
                // the inverse bind matrix that readers take as the bone offset.
                FbxAMatrix transform, transformLink;
                cluster->GetTransformMatrix(transform);
                cluster->GetTransformLinkMatrix(transformLink);
                // On import the reader multiplies TransformLink by the stored Transform, which
                // gives back the transform matrix read here.
                transform = transformLink.Inverse() * transform;
                d.child("Transform").add(Property::doubleArray(std::vector<double>(transform.data(), transform.data() + 16)));
                d.child("TransformLink")
                    .add(Property::doubleArray(std::vector<double>(transformLink.data(), transformLink.data() + 16)));
                ++counts["Deformer"];
                // The joint node is linked as a child of the cluster, and readConnection turns
                // that link into SetLink.
                if (cluster->GetLink()) connect(connections, cluster->GetLink(), static_cast<int64_t>(cluster->GetUniqueID()));
            } else if (auto* skeleton = dynamic_cast<FbxSkeleton*>(object)) {
                Node& a = addObject(objects, "NodeAttribute", skeleton, "NodeAttribute",
                                    skeletonTypeName(skeleton->GetSkeletonType()));
                addNumber(a.child("Properties70"), "Size", skeleton->Size.Get());
                a.child("TypeFlags").add(Property::string("Skeleton"));
                ++counts["NodeAttribute"];
            } else if (auto* pose = dynamic_cast<FbxPose*>(object)) {
                // The subtype and the Type record both carry the pose kind; the reader uses only
                // the subtype.
                Node& n = addObject(objects, "Pose", pose, "Pose", pose->IsBindPose() ? "BindPose" : "RestPose");
                n.child("Type").add(Property::string(pose->IsBindPose() ? "BindPose" : "RestPose"));
                n.child("Version").add(Property::int32(100));
                n.child("NbPoseNodes").add(Property::int32(pose->GetCount()));
                // Entries with no node are skipped. Each written entry names its node by id and
                // carries the 16-value matrix that resolvePoses reads back once all objects exist.
                for (int i = 0; i < pose->GetCount(); ++i) {
                    if (!pose->GetNode(i)) continue;
                    Node& poseNode = n.child("PoseNode");
                    poseNode.child("Node").add(Property::int64(static_cast<int64_t>(pose->GetNode(i)->GetUniqueID())));
                    const double* m = pose->GetMatrix(i).data();
                    poseNode.child("Matrix").add(Property::doubleArray(std::vector<double>(m, m + 16)));
                }
                ++counts["Pose"];
            } else if (auto* phong = dynamic_cast<FbxSurfacePhong*>(object)) {
                writeMaterial(objects, *phong);
                ++counts["Material"];
            } else if (auto* texture = dynamic_cast<FbxFileTexture*>(object)) {
                writeTexture(objects, connections, *texture, counts);
                ++counts["Texture"];
            } else if (auto* stack = dynamic_cast<FbxAnimStack*>(object)) {
                Node& s = addObject(objects, "AnimationStack", stack, "AnimStack", "");
                Node& p = s.child("Properties70");
                // Both stops use the scene-wide last key time; no start values are written.
                addP(p, "LocalStop", "KTime", "Time", "").add(Property::int64(lastKeyTime()));
                addP(p, "ReferenceStop", "KTime", "Time", "").add(Property::int64(lastKeyTime()));
                ++counts["AnimationStack"];
                // The stack's members are linked to it; on import, only animation layers are
                // accepted as members.
                for (int l = 0; l < stack->GetMemberCount(); ++l) {
                    connect(connections, stack->GetMember(l), static_cast<int64_t>(stack->GetUniqueID()));
                }
            } else if (auto* layer = dynamic_cast<FbxAnimLayer*>(object)) {
                // Layers get no properties of their own; curve nodes link themselves to their
                // layer instead.
                addObject(objects, "AnimationLayer", layer, "AnimLayer", "").scope = true;
                ++counts["AnimationLayer"];
            } else if (auto* curveNode = dynamic_cast<FbxAnimCurveNode*>(object)) {
                Node& n = addObject(objects, "AnimationCurveNode", curveNode, "AnimCurveNode", "");
                Node& p = n.child("Properties70");
                // Each channel gets a P named "d|" plus the channel name, with value 0.0. Its
                // curve, if any, is linked under that same name, which linkCurveNodes strips of
                // "d|" to find the channel again.
                for (unsigned c = 0; c < curveNode->GetChannelsCount(); ++c) {
                    addP(p, "d|" + curveNode->channelName(c), "Number", "", "A").add(Property::float64(0.0));
                    if (FbxAnimCurve* curve = curveNode->GetCurve(c)) {
                        connectProperty(connections, curve, curveNode, "d|" + curveNode->channelName(c));
                    }
                }
                ++counts["AnimationCurveNode"];
                // On import a curve node is created only after both this layer link and the target
                // link below have been found.
                if (curveNode->layer()) connect(connections, curveNode, static_cast<int64_t>(curveNode->layer()->GetUniqueID()));
                if (curveNode->target()) connectProperty(connections, curveNode, curveNode->target(), curveNode->targetProperty());
            } else if (auto* curve = dynamic_cast<FbxAnimCurve*>(object)) {
                writeCurve(objects, *curve);
                ++counts["AnimationCurve"];
            }
        }
        // Objects connected to properties (textures on a material's colour).
        for (const FbxScene::PropertyLinks& links : scene_.allPropertyLinks()) {
            // Every source of every property link becomes an OP connection to its owner's named
            // property. These links are written after all object records.
            for (FbxObject* source : links.sources) {
                if (dynamic_cast<FbxAnimLayer*>(source)) continue;  // layers are tied to curve nodes instead
                connectProperty(connections, source, links.owner, links.property);
            }
        }
    }

    // The scene being written, held by reference for the writer's whole life.
    FbxScene& scene_;
    // Comes from the exporter's settings and tells writeTexture whether to read image files into
    // the file.
    bool embed_;
};

// ---- import ------------------------------------------------------------------

std::string stringAt(const Node& n, size_t i) {
    // Throws when the record has no property at index i or that property is not text, naming the
    // record and the index; Import turns the exception into an eInvalidFile status.
    if (i >= n.properties.size() || n.properties[i].type != Property::Type::String) {
        throw std::runtime_error("FBX: record " + n.name + " lacks text property " + std::to_string(i));
    }
    return n.properties[i].bytes;
}

int64_t idOf(const Node& n) {
    // An object record must start with an int64 id; any other first property aborts the whole
    // import.
    if (n.properties.empty() || n.properties[0].type != Property::Type::Int64) {
        throw std::runtime_error("FBX: object record " + n.name + " without an id");
    }
    return n.properties[0].integer;
}

const Property* childValue(const Node& n, const std::string& name) {
    // Returns the first property of the first child with that name, or null when that child is
    // absent or has no properties.
    const Node* c = n.find(name);
    return c && !c->properties.empty() ? &c->properties[0] : nullptr;
}

const std::vector<double>& realsOf(const Node& n, const std::string& name) {
    // A missing child or a non-array value gives a shared empty vector rather than an error, so
    // callers treat absent arrays as length 0. The reference stays valid as long as the document,
    // or for the whole program in the empty case.
    static const std::vector<double> none;
    const Property* p = childValue(n, name);
    return p && p->isArray() ? p->reals : none;
}

const std::vector<int32_t>& intsOf(const Node& n, const std::string& name) {
    // Works like realsOf, for integer arrays.
    static const std::vector<int32_t> none;
    const Property* p = childValue(n, name);
    return p && p->isArray() ? p->ints : none;
}

// Values of a "P" record after its four descriptive fields.
std::map<std::string, const Node*> propertiesOf(const Node& n) {
    // Maps each P record's name to the record, skipping P records whose first property is not
    // text. When two records share a name, the later one wins, and the pointers are valid only
    // while the document lives.
    std::map<std::string, const Node*> result;
    if (const Node* block = n.find("Properties70")) {
        for (const Node& p : block->children) {
            if (p.name == "P" && !p.properties.empty() && p.properties[0].type == Property::Type::String) {
                result[p.properties[0].bytes] = &p;
            }
        }
    }
    return result;
}

FbxDouble3 triple(const std::map<std::string, const Node*>& props, const std::string& name, FbxDouble3 fallback) {
    // Takes the values at indexes 4 to 6, after name, type, label and flags. An absent record, or
    // one with fewer than seven properties, yields the fallback.
    const auto it = props.find(name);
    if (it == props.end() || it->second->properties.size() < 7) return fallback;
    const auto& v = it->second->properties;
    return FbxDouble3(v[4].number(), v[5].number(), v[6].number());
}

double single(const std::map<std::string, const Node*>& props, const std::string& name, double fallback) {
    // Returns the value at index 4, or the fallback when the record is absent or has nothing after
    // its four descriptive strings.
    const auto it = props.find(name);
    if (it == props.end() || it->second->properties.size() < 5) return fallback;
    return it->second->properties[4].number();
}

FbxLayerElement::EMappingMode mappingOf(const Node& n) {
    // "ByVertice" is the name layerElementHeader writes; "ByVertex" and "ByControlPoint" are
    // accepted as the same mode. Any other name, or none, gives eNone.
    const Property* p = childValue(n, "MappingInformationType");
    const std::string v = p ? p->bytes : "";
    if (v == "ByVertice" || v == "ByVertex" || v == "ByControlPoint") return FbxLayerElement::eByControlPoint;
    if (v == "ByPolygonVertex") return FbxLayerElement::eByPolygonVertex;
    if (v == "ByPolygon") return FbxLayerElement::eByPolygon;
    if (v == "AllSame") return FbxLayerElement::eAllSame;
    return FbxLayerElement::eNone;
}

FbxLayerElement::EReferenceMode referenceOf(const Node& n) {
    // A missing or unknown name defaults to eDirect.
    const Property* p = childValue(n, "ReferenceInformationType");
    const std::string v = p ? p->bytes : "";
    if (v == "IndexToDirect") return FbxLayerElement::eIndexToDirect;
    if (v == "Index") return FbxLayerElement::eIndex;
    return FbxLayerElement::eDirect;
}

// Rebuilds scene objects from a decoded document. Objects are created first and keyed by file id,
// then connections attach them. Curve nodes, shape positions and pose entries need other objects
// or links, so they are resolved last.
class SceneReader {
public:
    // The scene must outlive the reader; every object is created directly in it.
    explicit SceneReader(FbxScene& scene) : scene_(scene) {}

    void read(const fbxfile::Document& doc) {
        // The steps run in a fixed order. Connections need every object already in byId_, and
        // linkCurveNodes needs all connections gathered. resolveShapes needs blend shapes attached
        // to meshes and shapes attached to channels, and resolvePoses needs node ids that resolve.
        if (const Node* global = doc.find("GlobalSettings")) {
            const auto props = propertiesOf(*global);
            // A missing UnitScaleFactor gives scale 1.0, and a missing TimeMode gives 0.
            const double scale = single(props, "UnitScaleFactor", 1.0);
            scene_.GetGlobalSettings().SetSystemUnit(FbxSystemUnit(scale));
            scene_.GetGlobalSettings().SetTimeMode(timeModeOf(single(props, "TimeMode", 0)));
        }
        const Node* objects = doc.find("Objects");
        // A file without Objects is rejected, while missing GlobalSettings or Connections are
        // tolerated.
        if (!objects) throw std::runtime_error("FBX: the file has no Objects section");
        for (const Node& n : objects->children) readObject(n);
        if (const Node* connections = doc.find("Connections")) {
            for (const Node& c : connections->children) {
                // Records other than "C" inside Connections are ignored.
                if (c.name == "C") readConnection(c);
            }
        }
        linkCurveNodes();
        resolveShapes();
        resolvePoses();
    }

private:
    // The time mode is an int32 in the file; other time modes than ours are kept as
    // they are.
    static FbxTime::EMode timeModeOf(double value) {
        // The negated range test also rejects NaN, since every comparison with NaN is false, and
        // the floor test then rejects fractions. Example: 6.0 passes as enum value 6, while 6.5
        // and 3e9 throw.
        if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) ||
            value != std::floor(value)) {
            throw std::runtime_error("FBX: TimeMode is not a 32-bit integer");
        }
        return static_cast<FbxTime::EMode>(static_cast<int32_t>(value));
    }

    void readObject(const Node& n) {
        // Creates the scene object for one record and files it under its id in byId_. Unknown
        // record kinds, geometry and deformers with other subtypes, and node attributes other than
        // skeletons create nothing, so later connections to them are dropped. Videos and curve
        // nodes are only remembered here.
        const int64_t id = idOf(n);
        // The second property holds the name joined with its class; stripClass leaves the bare
        // name.
        const std::string name = fbxfile::stripClass(stringAt(n, 1));
        // The subtype is optional, but when present it must be text.
        const std::string subtype = n.properties.size() > 2 ? stringAt(n, 2) : std::string();
        if (n.name == "Model") {
            FbxNode* node = FbxNode::Create(&scene_, name.c_str());
            const auto props = propertiesOf(n);
            node->LclTranslation.Set(triple(props, "Lcl Translation", FbxDouble3()));
            node->LclRotation.Set(triple(props, "Lcl Rotation", FbxDouble3()));
            // Scaling defaults to 1 on each axis, while translation and rotation default to
            // FbxDouble3().
            node->LclScaling.Set(triple(props, "Lcl Scaling", FbxDouble3(1, 1, 1)));
            if (props.count("DefaultAttributeIndex")) node->SetShadingMode(FbxNode::eTextureShading);
            byId_[id] = node;
        } else if (n.name == "Geometry" && subtype == "Mesh") {
            byId_[id] = readMesh(n, name);
        } else if (n.name == "Geometry" && subtype == "Shape") {
            FbxShape* shape = FbxShape::Create(&scene_, name.c_str());
            // Only the record is kept here, because offsets can be turned into positions only once
            // the shape's mesh is known. The pointer into the document stays valid for the whole
            // of read.
            shapeData_[shape] = &n;
            byId_[id] = shape;
        } else if (n.name == "Deformer" && subtype == "BlendShape") {
            byId_[id] = FbxBlendShape::Create(&scene_, name.c_str());
        } else if (n.name == "Deformer" && subtype == "BlendShapeChannel") {
            FbxBlendShapeChannel* channel = FbxBlendShapeChannel::Create(&scene_, name.c_str());
            if (const Property* p = childValue(n, "DeformPercent")) channel->DeformPercent.Set(p->number());
            // The weights are copied now and used up in readConnection as target shapes arrive.
            channelWeights_[channel] = realsOf(n, "FullWeights");
            byId_[id] = channel;
        } else if (n.name == "Deformer" && subtype == "Skin") {
            byId_[id] = FbxSkin::Create(&scene_, name.c_str());
        } else if (n.name == "NodeAttribute" && (subtype == "LimbNode" || subtype == "Root" || subtype == "Limb")) {
            FbxSkeleton* skeleton = FbxSkeleton::Create(&scene_, name.c_str());
            skeleton->SetSkeletonType(subtype == "Root"   ? FbxSkeleton::eRoot
                                      : subtype == "Limb" ? FbxSkeleton::eLimb
                                                          : FbxSkeleton::eLimbNode);
            // A missing Size gives 100.
            skeleton->Size.Set(single(propertiesOf(n), "Size", 100.0));
            byId_[id] = skeleton;
        } else if (n.name == "Pose") {
            FbxPose* pose = FbxPose::Create(&scene_, name.c_str());
            // Any subtype other than "BindPose" gives a rest pose.
            pose->SetIsBindPose(subtype == "BindPose");
            // The entries are resolved in resolvePoses, after every node id is known.
            poses_.push_back({pose, &n});
            byId_[id] = pose;
        } else if (n.name == "Deformer" && subtype == "Cluster") {
            FbxCluster* cluster = FbxCluster::Create(&scene_, name.c_str());
            FbxAMatrix relative, link;
            // When TransformLink is absent, link keeps its default-constructed value and is still
            // set on the cluster.
            readMatrix(n, "TransformLink", link);
            cluster->SetTransformLinkMatrix(link);
            // The file stores Transform relative to the joint; multiplying by TransformLink
            // rebuilds the matrix the writer started from.
            if (readMatrix(n, "Transform", relative)) cluster->SetTransformMatrix(link * relative);
            const auto& indexes = intsOf(n, "Indexes");
            const auto& weights = realsOf(n, "Weights");
            if (indexes.size() != weights.size()) throw std::runtime_error("FBX: cluster indexes and weights differ in length");
            // Sizes the cluster's arrays to the count before the two copies fill them.
            cluster->SetControlPointIWCount(static_cast<int>(indexes.size()));
            std::copy(indexes.begin(), indexes.end(), cluster->GetControlPointIndices());
            std::copy(weights.begin(), weights.end(), cluster->GetControlPointWeights());
            byId_[id] = cluster;
        } else if (n.name == "Material") {
            FbxSurfacePhong* phong = FbxSurfacePhong::Create(&scene_, name.c_str());
            const auto props = propertiesOf(n);
            const auto model = props.find("ShadingModel");
            // The text value sits after the four descriptive strings, at index 4.
            if (model != props.end() && model->second->properties.size() > 4) {
                phong->ShadingModel.Set(model->second->properties[4].bytes);
            }
            phong->Emissive.Set(triple(props, "EmissiveColor", FbxDouble3()));
            phong->Ambient.Set(triple(props, "AmbientColor", FbxDouble3()));
            phong->AmbientFactor.Set(single(props, "AmbientFactor", 1.0));
            phong->Diffuse.Set(triple(props, "DiffuseColor", FbxDouble3()));
            phong->DiffuseFactor.Set(single(props, "DiffuseFactor", 1.0));
            phong->TransparencyFactor.Set(single(props, "TransparencyFactor", 0.0));
            phong->Shininess.Set(single(props, "ShininessExponent", 0.0));
            phong->Specular.Set(triple(props, "SpecularColor", FbxDouble3()));
            phong->SpecularFactor.Set(single(props, "SpecularFactor", 0.0));
            byId_[id] = phong;
        } else if (n.name == "Texture") {
            FbxFileTexture* texture = FbxFileTexture::Create(&scene_, name.c_str());
            // Only the FileName record is restored, which in files from SceneWriter is a base
            // name. RelativeFilename and the UV translation and scaling are not read.
            if (const Property* p = childValue(n, "FileName")) texture->SetFileName(p->bytes.c_str());
            byId_[id] = texture;
        } else if (n.name == "Video") {
            // A video without Content is not remembered. A connection from it then finds no object
            // in readConnection and is dropped.
            if (const Property* p = childValue(n, "Content")) videos_[id] = p->bytes;
        } else if (n.name == "AnimationStack") {
            byId_[id] = FbxAnimStack::Create(&scene_, name.c_str());
        } else if (n.name == "AnimationLayer") {
            byId_[id] = FbxAnimLayer::Create(&scene_, name.c_str());
        } else if (n.name == "AnimationCurveNode") {
            // Curve nodes are created later through their target property, so here only the record
            // is kept.
            curveNodes_[id] = &n;
        } else if (n.name == "AnimationCurve") {
            FbxAnimCurve* curve = FbxAnimCurve::Create(&scene_, name.c_str());
            const Property* times = childValue(n, "KeyTime");
            const Property* values = childValue(n, "KeyValueFloat");
            // A curve missing either array gets no keys. When both arrays are present but differ
            // in length, the import aborts.
            if (times && values) {
                if (times->longs.size() != values->reals.size()) {
                    throw std::runtime_error("FBX: curve key times and values differ in length");
                }
                for (size_t k = 0; k < times->longs.size(); ++k) {
                    // KeyAdd gives the new key's index. KeySet then fills in the time, the value
                    // narrowed to float, and linear interpolation with automatic tangents.
                    const int index = curve->KeyAdd(FbxTime(times->longs[k]));
                    curve->KeySet(index, FbxTime(times->longs[k]), static_cast<float>(values->reals[k]),
                                  FbxAnimCurveDef::eInterpolationLinear, FbxAnimCurveDef::eTangentAuto);
                }
            }
            byId_[id] = curve;
        }
    }

    // A 16-value matrix record; false when the record is absent.
    static bool readMatrix(const Node& n, const std::string& name, FbxAMatrix& matrix) {
        // An empty or missing record counts as absent. A record of any other length than 16, such
        // as 9 values, throws.
        const std::vector<double>& values = realsOf(n, name);
        if (values.empty()) return false;
        if (values.size() != 16) throw std::runtime_error("FBX: " + name + " is not a 4 x 4 matrix");
        std::copy(values.begin(), values.end(), matrix.data());
        return true;
    }

    // Pose entries name their nodes by id: resolved once every object is read.
    void resolvePoses() {
        // Each PoseNode entry must carry an int64 Node id and a 16-value Matrix, or the import
        // fails. An id with no object in byId_, or one naming something other than a node, is
        // skipped.
        for (const auto& [pose, record] : poses_) {
            for (const Node& entry : record->children) {
                if (entry.name != "PoseNode") continue;
                const Property* nodeId = childValue(entry, "Node");
                FbxAMatrix matrix;
                if (!nodeId || nodeId->type != Property::Type::Int64 || !readMatrix(entry, "Matrix", matrix)) {
                    throw std::runtime_error("FBX: a pose entry lacks its node or matrix");
                }
                if (auto* node = dynamic_cast<FbxNode*>(object(nodeId->integer))) pose->Add(node, matrix);
            }
        }
    }

    FbxMesh* readMesh(const Node& n, const std::string& name) {
        // Builds the mesh in three steps: control points from Vertices, then normal, UV and
        // material sets from their layer elements, then polygons from the corner list.
        FbxMesh* mesh = FbxMesh::Create(&scene_, name.c_str());
        const auto& vertices = realsOf(n, "Vertices");
        if (vertices.size() % 3 != 0) throw std::runtime_error("FBX: vertex array is not a list of triples");
        const int count = static_cast<int>(vertices.size() / 3);
        mesh->InitControlPoints(count);
        for (int i = 0; i < count; ++i) {
            // Every control point gets w = 1.
            mesh->GetControlPoints()[i] = FbxVector4(vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2], 1);
        }
        for (const Node& c : n.children) {
            // Once one normal set or material set exists, later ones are ignored; every UV set is
            // kept.
            if (c.name == "LayerElementNormal" && mesh->GetElementNormalCount() == 0) {
                FbxGeometryElementNormal* normals = mesh->CreateElementNormal();
                normals->SetMappingMode(mappingOf(c));
                normals->SetReferenceMode(referenceOf(c));
                const auto& values = realsOf(c, "Normals");
                // Normals are taken in whole triples and UVs in whole pairs; a trailing partial
                // group is dropped.
                for (size_t i = 0; i + 2 < values.size(); i += 3) {
                    normals->GetDirectArray().Add(FbxVector4(values[i], values[i + 1], values[i + 2], 1));
                }
            } else if (c.name == "LayerElementUV") {
                const Property* uvName = childValue(c, "Name");
                FbxGeometryElementUV* uv = mesh->CreateElementUV(uvName ? uvName->bytes.c_str() : "");
                uv->SetMappingMode(mappingOf(c));
                uv->SetReferenceMode(referenceOf(c));
                const auto& values = realsOf(c, "UV");
                for (size_t i = 0; i + 1 < values.size(); i += 2) uv->GetDirectArray().Add(FbxVector2(values[i], values[i + 1]));
                for (int32_t index : intsOf(c, "UVIndex")) {
                    // Each UVIndex entry must point inside the UV pairs added just above, or the
                    // import fails.
                    if (index < 0 || index >= uv->GetDirectArray().GetCount()) {
                        throw std::runtime_error("FBX: UV index out of range");
                    }
                    uv->GetIndexArray().Add(index);
                }
            } else if (c.name == "LayerElementMaterial" && mesh->GetElementMaterialCount() == 0) {
                FbxGeometryElementMaterial* materials = mesh->CreateElementMaterial();
                materials->SetMappingMode(mappingOf(c));
                materials->SetReferenceMode(referenceOf(c));
                for (int32_t index : intsOf(c, "Materials")) materials->GetIndexArray().Add(index);
            }
        }
        // Polygons: the last corner of each is stored as -(index + 1).
        const auto& corners = intsOf(n, "PolygonVertexIndex");
        // The material indices read from the file are set aside before polygons are built and
        // restored afterwards. Whatever BeginPolygon and AddPolygon put into that array is
        // discarded.
        FbxGeometryElementMaterial* materials = mesh->GetElementMaterial(0);
        std::vector<int> savedMaterials;
        if (materials) {
            savedMaterials = materials->GetIndexArray().values();
            materials->GetIndexArray().Clear();
        }
        bool open = false;
        // A negative value ends its polygon, and ~raw recovers the point: -8 gives 7. A
        // non-negative value either starts a new polygon or continues the open one.
        for (int32_t raw : corners) {
            const bool last = raw < 0;
            const int vertex = last ? ~raw : raw;
            // vertex is never negative here, so only the upper bound against the point count is
            // checked.
            if (vertex >= count) throw std::runtime_error("FBX: polygon vertex index out of range");
            if (!open) {
                mesh->BeginPolygon(-1, -1, -1, true);
                open = true;
            }
            mesh->AddPolygon(vertex, -1);
            if (last) {
                mesh->EndPolygon();
                open = false;
            }
        }
        // A list whose final value is not negative leaves a polygon open, and the import fails.
        if (open) throw std::runtime_error("FBX: the last polygon is not closed");
        if (materials) {
            materials->GetIndexArray().Clear();
            for (int m : savedMaterials) materials->GetIndexArray().Add(m);
        }
        return mesh;
    }

    FbxObject* object(int64_t id) const {
        // Returns null for an id never filed, which callers take as a link to skip.
        const auto it = byId_.find(id);
        return it == byId_.end() ? nullptr : it->second;
    }

    void readConnection(const Node& c) {
        // Sorts one connection. Links from videos, and links to or from curve nodes, are set aside
        // for later handling; the rest attach objects at once according to their types. Records
        // with fewer than three properties are skipped.
        if (c.properties.size() < 3) return;
        const std::string kind = stringAt(c, 0);
        const int64_t childId = c.properties[1].integer;
        const int64_t parentId = c.properties[2].integer;
        const std::string property = c.properties.size() > 3 ? stringAt(c, 3) : std::string();
        // A video's content goes to its texture and nowhere else; the video never becomes a scene
        // object.
        if (videos_.count(childId)) {
            if (auto* texture = dynamic_cast<FbxFileTexture*>(object(parentId))) texture->setEmbeddedContent(videos_[childId]);
            return;
        }
        // Curve-node connections are resolved once all connections are known.
        if (curveNodes_.count(childId)) {
            pendingCurveNodes_.push_back({childId, parentId, property});
            return;
        }
        if (curveNodes_.count(parentId)) {
            // A curve on a channel ("d|X") of a curve node.
            curveLinks_.push_back({childId, parentId, property});
            return;
        }
        FbxObject* child = object(childId);
        // Parent id 0 is the scene root, matching connect() on export.
        FbxObject* parent = parentId == 0 ? scene_.GetRootNode() : object(parentId);
        if (!child || !parent) return;
        // An OP link binds the child to the parent's named property, such as a texture on a
        // material colour.
        if (kind == "OP") {
            FbxProperty(parent, property).ConnectSrcObject(child);
            return;
        }
        // Each child type accepts only the parent types listed for it; any other pairing is
        // silently dropped.
        if (auto* node = dynamic_cast<FbxNode*>(child)) {
            if (auto* parentNode = dynamic_cast<FbxNode*>(parent)) parentNode->AddChild(node);
            else if (auto* cluster = dynamic_cast<FbxCluster*>(parent)) cluster->SetLink(node);
        } else if (dynamic_cast<FbxNodeAttribute*>(child) && dynamic_cast<FbxNode*>(parent)) {
            // A mesh or skeleton on its node (shapes, also geometry, go to channels below).
            static_cast<FbxNode*>(parent)->SetNodeAttribute(static_cast<FbxNodeAttribute*>(child));
        } else if (auto* material = dynamic_cast<FbxSurfaceMaterial*>(child)) {
            if (auto* node = dynamic_cast<FbxNode*>(parent)) node->AddMaterial(material);
        } else if (auto* deformer = dynamic_cast<FbxDeformer*>(child)) {
            if (auto* mesh = dynamic_cast<FbxMesh*>(parent)) mesh->AddDeformer(deformer);
        } else if (auto* channel = dynamic_cast<FbxBlendShapeChannel*>(child)) {
            if (auto* blend = dynamic_cast<FbxBlendShape*>(parent)) blend->AddBlendShapeChannel(channel);
        } else if (auto* shape = dynamic_cast<FbxShape*>(child)) {
            if (auto* channelParent = dynamic_cast<FbxBlendShapeChannel*>(parent)) {
                // The shape's position among the channel's targets selects its full weight. With
                // FullWeights {50, 100}, the first shape linked gets 50, the second 100, and a
                // third gets the fallback 100.
                const int index = channelParent->GetTargetShapeCount();
                const auto& weights = channelWeights_[channelParent];
                channelParent->AddTargetShape(shape, static_cast<size_t>(index) < weights.size() ? weights[index] : 100.0);
            }
        } else if (auto* cluster = dynamic_cast<FbxCluster*>(child)) {
            if (auto* skin = dynamic_cast<FbxSkin*>(parent)) skin->AddCluster(cluster);
        } else if (auto* layer = dynamic_cast<FbxAnimLayer*>(child)) {
            if (auto* stack = dynamic_cast<FbxAnimStack*>(parent)) stack->AddMember(layer);
        }
    }

    // A deferred connection: child id, parent id, and the property name, which is empty for OO
    // links.
    struct Link {
        int64_t child, parent;
        std::string property;
    };

    // Curve nodes become objects when both their layer and their target are known;
    // then curves join their nodes' channels. One pass over each list.
    void linkCurveNodes() {
        // For each curve node, holds the first layer it was linked to and the first link to a
        // property of a known object.
        struct Ends {
            FbxAnimLayer* layer = nullptr;
            const Link* target = nullptr;
        };
        // order keeps curve nodes in the order of their first connection, so they are created in
        // file order and not by id.
        std::vector<int64_t> order;
        std::map<int64_t, Ends> ends;
        for (const Link& l : pendingCurveNodes_) {
            const auto inserted = ends.emplace(l.child, Ends());
            if (inserted.second) order.push_back(l.child);
            Ends& e = inserted.first->second;
            FbxObject* parent = object(l.parent);
            if (auto* asLayer = dynamic_cast<FbxAnimLayer*>(parent)) {
                // Only the first layer link counts; later ones are ignored.
                if (!e.layer) e.layer = asLayer;
            } else if (!l.property.empty() && parent && !e.target) {
                // A target needs a property name and a parent present in byId_, and only the first
                // such link is kept. The pointer refers into pendingCurveNodes_, which stays
                // unchanged until the loop below has used it.
                e.target = &l;
            }
        }
        for (int64_t nodeId : order) {
            const Ends& e = ends[nodeId];
            // A curve node lacking its layer or its target is never created, and the curves linked
            // to it are skipped later.
            if (!e.layer || !e.target) continue;
            // The target property supplies the curve node for that layer, which is filed under the
            // file's id so the curve links below can find it.
            byId_[nodeId] = FbxProperty(object(e.target->parent), e.target->property).GetCurveNode(e.layer, true);
        }
        pendingCurveNodes_.clear();
        for (const Link& l : curveLinks_) {
            auto* curveNode = dynamic_cast<FbxAnimCurveNode*>(object(l.parent));
            auto* curve = dynamic_cast<FbxAnimCurve*>(object(l.child));
            if (!curveNode || !curve) continue;
            // "d|X" becomes "X", and a name without the prefix is used as it is. Every channel
            // with a matching name gets the curve.
            const std::string channel = l.property.rfind("d|", 0) == 0 ? l.property.substr(2) : l.property;
            for (unsigned c = 0; c < curveNode->GetChannelsCount(); ++c) {
                if (curveNode->channelName(c) == channel) curveNode->ConnectToChannel(curve, c);
            }
        }
        curveLinks_.clear();
    }

    // Shapes are stored as offsets from their mesh: turn them back into positions.
    void resolveShapes() {
        // Fills the shapes reachable through each mesh's blend-shape deformers, channels and
        // targets, using that mesh's points. Each shape is filled once and then removed from
        // shapeData_, so a shape reached from two meshes takes the first mesh's points. Shapes
        // never reached are left as created.
        for (FbxMesh* mesh : scene_.objectsOf<FbxMesh>()) {
            for (int d = 0; d < mesh->GetDeformerCount(FbxDeformer::eBlendShape); ++d) {
                auto* blend = static_cast<FbxBlendShape*>(mesh->GetDeformer(d, FbxDeformer::eBlendShape));
                for (int c = 0; c < blend->GetBlendShapeChannelCount(); ++c) {
                    FbxBlendShapeChannel* channel = blend->GetBlendShapeChannel(c);
                    for (int s = 0; s < channel->GetTargetShapeCount(); ++s) {
                        FbxShape* shape = channel->GetTargetShape(s);
                        const auto data = shapeData_.find(shape);
                        if (data == shapeData_.end()) continue;
                        fillShape(*shape, *data->second, *mesh);
                        shapeData_.erase(data);
                    }
                }
            }
        }
    }

    static void fillShape(FbxShape& shape, const Node& n, const FbxMesh& mesh) {
        // Starts the shape as a copy of every base point, then adds each stored offset to the
        // point it indexes; points not listed stay at the base position. Example: base point 2 at
        // (1,2,3), with index 2 and offset (0,0,2), becomes (1,2,5).
        const auto& indexes = intsOf(n, "Indexes");
        const auto& offsets = realsOf(n, "Vertices");
        // Offsets come in triples, one per index, so 4 indexes need 12 values.
        if (offsets.size() != indexes.size() * 3) throw std::runtime_error("FBX: shape indexes and offsets differ in length");
        const auto& base = mesh.controlPoints();
        shape.InitControlPoints(static_cast<int>(base.size()));
        for (size_t i = 0; i < base.size(); ++i) shape.SetControlPointAt(base[i], static_cast<int>(i));
        for (size_t k = 0; k < indexes.size(); ++k) {
            const int32_t v = indexes[k];
            if (v < 0 || static_cast<size_t>(v) >= base.size()) throw std::runtime_error("FBX: shape index out of range");
            shape.SetControlPointAt(FbxVector4(base[v][0] + offsets[3 * k], base[v][1] + offsets[3 * k + 1],
                                               base[v][2] + offsets[3 * k + 2], 1),
                                    v);
        }
    }

    // The scene that receives every created object.
    FbxScene& scene_;
    // Objects by file id; curve nodes join once linkCurveNodes creates them.
    std::map<int64_t, FbxObject*> byId_;
    // Embedded image bytes by video id, held until the video's link to a texture is read.
    std::map<int64_t, std::string> videos_;
    // Curve node records by id; readConnection defers any connection with one of these ids at
    // either end.
    std::map<int64_t, const Node*> curveNodes_;
    // Shapes still waiting for their offsets; resolveShapes removes each one it fills.
    std::map<FbxShape*, const Node*> shapeData_;
    // Each pose paired with its record, resolved at the end of read.
    std::vector<std::pair<FbxPose*, const Node*>> poses_;
    // The FullWeights of each channel, used in readConnection as the channel's target shapes
    // arrive.
    std::map<FbxBlendShapeChannel*, std::vector<double>> channelWeights_;
    // Connections with a curve node as the child, both to its layer and to its target property.
    std::vector<Link> pendingCurveNodes_;
    // Connections with a curve node as the parent, that is, curves on its channels.
    std::vector<Link> curveLinks_;
};

}  // namespace

// ---- exporter and importer ---------------------------------------------------------

FbxExporter* FbxExporter::Create(FbxManager* manager, const char* name) {
    // A null name is taken as empty; the new exporter is passed to the manager's adopt, whose
    // result is returned.
    return manager->adopt(new FbxExporter(manager, nullptr, name ? name : ""));
}

bool FbxExporter::Initialize(const char* path, int fileFormat, FbxIOSettings* settings) {
    // Accepts only file formats 0 and -1, and only a path where a file can be created. The path is
    // stored only on success, while the settings pointer is kept whatever the outcome.
    settings_ = settings;
    if (fileFormat != 0 && fileFormat != -1) {
        status_.Set(FbxStatus::eFailure, "Unsupported file format");
        return false;
    }
    // note: nothing is created before Export, so that a failed export leaves no file.
    if (!canCreateFileAt(path)) {
        status_.Set(FbxStatus::eFailure, std::string("Cannot open file for writing: ") + path);
        return false;
    }
    path_ = path;
    status_.Set(FbxStatus::eSuccess, "");
    return true;
}

bool FbxExporter::SetFileExportVersion(const char* version, int) {
    // Stores the version text, with a null pointer stored as empty, and reports whether it equals
    // "FBX201400". SceneWriter writes FBXVersion 7400 whatever is stored here.
    version_ = version ? version : "";
    return version_ == "FBX201400";
}

bool FbxExporter::Export(FbxDocument* document) {
    // Encodes the whole scene in memory before the file is touched, so an exception from
    // SceneWriter or fbxfile::encode becomes a failure status with nothing written.
    auto* scene = dynamic_cast<FbxScene*>(document);
    if (path_.empty() || !scene) {
        status_.Set(FbxStatus::eFailure, "The exporter is not initialised with a scene");
        return false;
    }
    // Embedding is off unless settings were given and their EMBEDDED flag is set.
    const bool embed = settings_ ? settings_->GetBoolProp("Export|AdvOptGrp|Fbx|EMBEDDED", false) : false;
    std::string bytes;
    try {
        bytes = fbxfile::encode(SceneWriter(*scene, embed).write());
    } catch (const std::exception& e) {
        status_.Set(FbxStatus::eFailure, e.what());
        return false;
    }
    std::string error;
    // error receives the reason for a failed write, which becomes the status message.
    if (!tryWriteFileAtomically(path_, bytes.data(), bytes.size(), error)) {
        status_.Set(FbxStatus::eFailure, error);
        return false;
    }
    return true;
}

FbxImporter* FbxImporter::Create(FbxManager* manager, const char* name) {
    // As in FbxExporter::Create, a null name becomes empty.
    return manager->adopt(new FbxImporter(manager, nullptr, name ? name : ""));
}

bool FbxImporter::Initialize(const char* path, int, FbxIOSettings* settings) {
    // Reads the whole file into bytes_, which Import decodes again later; the format argument is
    // ignored. The checks run in order: readable, binary FBX, version in range, then a full decode
    // to list the takes.
    settings_ = settings;
    bool ok = true;
    bytes_ = readWholeFile(path, ok);
    if (!ok) {
        status_.Set(FbxStatus::eFailure, std::string("Cannot open file: ") + path);
        return false;
    }
    isFbx_ = fbxfile::isBinaryFbx(bytes_);
    if (!isFbx_) {
        status_.Set(FbxStatus::eInvalidFile, "Not a binary FBX file");
        return false;
    }
    uint32_t version = 0;
    // The version is the four bytes at offset 23, right after the binary header's opening bytes.
    std::memcpy(&version, bytes_.data() + 23, sizeof(version));
    version_ = static_cast<int>(version);
    // Versions 7100 to 7700 inclusive are accepted: 7400 and 7500 pass, while 6100 and 8000 fail.
    if (version < 7100 || version > 7700) {
        status_.Set(FbxStatus::eInvalidFileVersion, "File is not in a supported FBX version");
        return false;
    }
    // Cleared first, so a repeated Initialize keeps no takes from an earlier file.
    takes_.clear();
    try {
        const fbxfile::Document doc = fbxfile::decode(bytes_);
        if (const Node* t = doc.find("Takes")) {
            for (const Node& take : t->children) {
                // Entries other than Take, and takes without a name property, are skipped. A
                // take's first property becomes both its name and its import name.
                if (take.name != "Take" || take.properties.empty()) continue;
                FbxTakeInfo info;
                info.mName = info.mImportName = take.properties[0].bytes;
                takes_.push_back(info);
            }
        }
    } catch (const std::exception& e) {
        status_.Set(FbxStatus::eInvalidFile, e.what());
        return false;
    }
    status_.Set(FbxStatus::eSuccess, "");
    return true;
}

void FbxImporter::GetFileVersion(int& major, int& minor, int& revision) const {
    // Splits the version by decimal digits: 7400 gives major 7, minor 4, revision 0, and 7500
    // gives 7, 5, 0.
    major = version_ / 1000;
    minor = (version_ / 100) % 10;
    revision = version_ % 100;
}

FbxTakeInfo* FbxImporter::GetTakeInfo(int index) {
    // Negative or too-large indexes give null; the upper bound comes from GetAnimStackCount.
    return index >= 0 && index < GetAnimStackCount() ? &takes_[static_cast<size_t>(index)] : nullptr;
}

bool FbxImporter::Import(FbxDocument* document) {
    // Needs a scene and isFbx_, which Initialize sets as soon as the bytes are recognised as
    // binary FBX. The document is decoded again from bytes_ and the encryption flag is checked
    // before SceneReader fills the scene.
    auto* scene = dynamic_cast<FbxScene*>(document);
    if (!scene || !isFbx_) {
        status_.Set(FbxStatus::eFailure, "The importer is not initialised");
        return false;
    }
    try {
        const fbxfile::Document doc = fbxfile::decode(bytes_);
        if (const Node* header = doc.find("FBXHeaderExtension")) {
            const Property* encryption = childValue(*header, "EncryptionType");
            // Any nonzero EncryptionType stops the import before any object is created.
            if (encryption && encryption->number() != 0) {
                status_.Set(FbxStatus::ePasswordError, "The file is password-protected; such files are not read");
                return false;
            }
        }
        SceneReader(*scene).read(doc);
    } catch (const std::exception& e) {
        // Decoding errors and reading errors alike report eInvalidFile with the thrown message.
        status_.Set(FbxStatus::eInvalidFile, e.what());
        return false;
    }
    status_.Set(FbxStatus::eSuccess, "");
    return true;
}
