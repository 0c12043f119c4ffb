// Our own FBX scene layer: the objects, calls and file operations that the FBX export
// uses (manager, scene, nodes, meshes with layer elements, Phong materials, file
// textures, blend shapes, skins, animation stacks and curves, exporter, importer).
// Files are binary FBX 7.4 (see fbx_binary.h); what the exporter writes, the importer
// reads back.
//
// Ownership follows the usual FBX pattern: every object is created through a manager
// (directly or through a scene) and lives until the manager is destroyed; pointers to
// objects stay valid until then. Nothing here is thread-safe: callers serialise use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// These forward declarations let the classes below refer to one another by pointer before they are
// defined.
class FbxManager;
class FbxScene;
class FbxNode;
class FbxAnimLayer;
class FbxAnimCurve;
class FbxAnimCurveNode;

// The fourth component defaults to 1, so a point built from three values is a homogeneous
// position.
struct FbxVector4 {
    double mData[4];
    FbxVector4(double x = 0, double y = 0, double z = 0, double w = 1) : mData{x, y, z, w} {}
    double& operator[](int i) { return mData[i]; }
    double operator[](int i) const { return mData[i]; }
};

// A UV pair whose components default to zero.
struct FbxVector2 {
    double mData[2];
    FbxVector2(double u = 0, double v = 0) : mData{u, v} {}
    double& operator[](int i) { return mData[i]; }
    double operator[](int i) const { return mData[i]; }
};

// Has only a const indexer, so components change only by assigning a whole new value.
struct FbxDouble3 {
    double mData[3];
    FbxDouble3(double x = 0, double y = 0, double z = 0) : mData{x, y, z} {}
    double operator[](int i) const { return mData[i]; }
};

// An affine 4 x 4 transform, stored as the file stores matrices: column by column,
// so elements 12, 13 and 14 hold the translation. The default is the identity.
class FbxAMatrix {
public:
    FbxAMatrix();
    void SetIdentity();
    void SetT(const FbxVector4& translation);
    FbxVector4 GetT() const;
    // Element at row `row` and column `column`.
    double Get(int row, int column) const { return m_[4 * column + row]; }
    void Set(int row, int column, double value) { m_[4 * column + row] = value; }
    FbxAMatrix Inverse() const;
    FbxAMatrix operator*(const FbxAMatrix& other) const;
    // Raw access to the 16 column-major values, in the order the file stores them.
    const double* data() const { return m_; }
    double* data() { return m_; }

private:
    double m_[16];
};

// Time in the file's ticks (46186158000 per second).
class FbxTime {
public:
    // Any 32-bit value a file holds is kept; only these two are named here.
    enum EMode : int32_t { eDefaultMode = 0, eFrames30 = 6 };
    static constexpr int64_t kTicksPerSecond = 46186158000LL;

    // Implicit from a tick count, so an int64_t can be passed wherever an FbxTime is expected.
    FbxTime(int64_t ticks = 0) : ticks_(ticks) {}
    void SetSecondDouble(double seconds);
    // Divides by the ticks per second, so 23093079000 ticks give 0.5.
    double GetSecondDouble() const { return static_cast<double>(ticks_) / kTicksPerSecond; }
    int64_t Get() const { return ticks_; }

private:
    int64_t ticks_;
};

// Outcome of a file operation.
class FbxStatus {
public:
    // Fixed numeric codes. Set takes the enum, so only these values can be stored.
    enum EStatusCode { eSuccess = 0, eFailure = 1, eInvalidFile = 4, ePasswordError = 5, eInvalidFileVersion = 6 };
    EStatusCode GetCode() const { return code_; }
    const char* GetErrorString() const { return message_.c_str(); }
    // Replaces both the code and the message.
    void Set(EStatusCode code, const std::string& message) { code_ = code; message_ = message; }

private:
    EStatusCode code_ = eSuccess;
    std::string message_;
};

// Base of every object: a name, a unique id and source connections to other objects.
class FbxObject {
public:
    // Objects are never copied: the manager owns each one, and other objects hold raw pointers to
    // it.
    virtual ~FbxObject() = default;
    FbxObject(const FbxObject&) = delete;
    FbxObject& operator=(const FbxObject&) = delete;

    const char* GetName() const { return name_.c_str(); }
    void SetName(const char* name) { name_ = name ? name : ""; }
    // Ids come from the manager's counter, so they are unique within one manager; the first one
    // handed out is 1000001.
    uint64_t GetUniqueID() const { return id_; }
    FbxManager* GetManager() const { return manager_; }
    // Null for objects made directly through the manager, such as I/O settings.
    FbxScene* GetScene() const { return scene_; }

    // Object-to-object source connections, in connection order.
    void ConnectSrcObject(FbxObject* object);
    int GetSrcObjectCount() const { return static_cast<int>(sources_.size()); }
    FbxObject* GetSrcObject(int index = 0) const;
    // Counts only sources of type T. With sources [texture, material, texture],
    // GetSrcObject<FbxFileTexture>(1) is the second texture, not the material.
    template <typename T>
    T* GetSrcObject(int index = 0) const {
        int seen = 0;
        for (FbxObject* o : sources_) {
            if (T* typed = dynamic_cast<T*>(o)) {
                if (seen++ == index) return typed;
            }
        }
        return nullptr;
    }
    // Every source in connection order, for walking connections without casts.
    const std::vector<FbxObject*>& sources() const { return sources_; }

    // Releases the object with its manager: the layer frees everything at
    // FbxManager::Destroy, so this only detaches it from its scene.
    void Destroy(bool recursive = false);

protected:
    // Protected, so objects come only from the Create functions or createInScene, which hand them
    // to a manager.
    FbxObject(FbxManager* manager, FbxScene* scene, const std::string& name);

private:
    FbxManager* manager_;
    FbxScene* scene_;
    std::string name_;
    uint64_t id_;
    // Object-to-object links only; links to a property are kept in the scene's PropertyLinks
    // instead.
    std::vector<FbxObject*> sources_;
};

// A named, animatable property of an object (a handle; the data live in the object).
class FbxProperty {
public:
    // A default handle has no owner, so IsValid is false and every lookup returns null or zero.
    FbxProperty() = default;
    FbxProperty(FbxObject* owner, std::string name) : owner_(owner), name_(std::move(name)) {}

    bool IsValid() const { return owner_ != nullptr; }
    const char* GetName() const { return name_.c_str(); }
    // Animation curve node of this property in a layer, created on request.
    FbxAnimCurveNode* GetCurveNode(FbxAnimLayer* layer, bool create = false);
    // Curve of one component ("X", "Y", "Z" or the property's own name) in a layer.
    FbxAnimCurve* GetCurve(FbxAnimLayer* layer, const char* propertyName, const char* component, bool create = false);
    FbxAnimCurve* GetCurve(FbxAnimLayer* layer, bool create = false);
    // Source objects (textures, layers) connected to this property.
    void ConnectSrcObject(FbxObject* object);
    // Counts through the scene's link record, so a property of an object outside any scene always
    // reports zero.
    int GetSrcObjectCount() const;
    FbxObject* GetSrcObject(int index = 0) const;

private:
    // Not owned; the handle stays usable as long as the owner's manager exists.
    FbxObject* owner_ = nullptr;
    // Keys the property in the scene's link records and, for curve nodes, selects its channel
    // names.
    std::string name_;
};

// Typed properties keep a value beside the handle.
class FbxPropertyDouble3 : public FbxProperty {
public:
    using FbxProperty::FbxProperty;
    // The value is stored in this member itself, unlike connections, which the scene holds.
    void Set(const FbxDouble3& v) { value_ = v; }
    FbxDouble3 Get() const { return value_; }

private:
    // Zero on each axis until Set is called.
    FbxDouble3 value_;
};

class FbxPropertyDouble : public FbxProperty {
public:
    using FbxProperty::FbxProperty;
    void Set(double v) { value_ = v; }
    double Get() const { return value_; }

private:
    // Zero until Set is called.
    double value_ = 0.0;
};

// A string-valued property, such as the Phong material's shading model.
class FbxPropertyString : public FbxProperty {
public:
    using FbxProperty::FbxProperty;
    void Set(const std::string& v) { value_ = v; }
    const std::string& Get() const { return value_; }

private:
    std::string value_;
};

// Settings by path ("Export|AdvOptGrp|Fbx|EMBEDDED" ...).
class FbxIOSettings : public FbxObject {
public:
    // Owned by the manager and not registered in any scene.
    static FbxIOSettings* Create(FbxManager* manager, const char* name);
    // Paths are plain map keys, and nothing checks that a path is known.
    void SetBoolProp(const char* path, bool value) { bools_[path] = value; }
    bool GetBoolProp(const char* path, bool defaultValue) const;
    void SetStringProp(const char* path, const std::string& value) { strings_[path] = value; }
    std::string GetStringProp(const char* path, const std::string& defaultValue) const;

private:
    using FbxObject::FbxObject;
    // Bool and string settings live in separate maps, so one path can hold one value of each kind.
    std::map<std::string, bool> bools_;
    std::map<std::string, std::string> strings_;
};

// Owns every object made through it; single objects are never freed on their own.
class FbxManager {
public:
    // Allocates a manager with an empty object list and no I/O settings.
    static FbxManager* Create();
    // Destroys the manager and every object created through it.
    void Destroy();

    // Stores the pointer only; the settings object's ownership comes from adopt, not from this
    // call.
    void SetIOSettings(FbxIOSettings* settings) { ioSettings_ = settings; }
    FbxIOSettings* GetIOSettings() const { return ioSettings_; }
    // The file version this layer reads and writes: 7.4.0.
    static void GetFileFormatVersion(int& major, int& minor, int& revision);

    // Takes ownership of a new object.
    template <typename T>
    T* adopt(T* object) {
        // Ownership passes to a unique_ptr here. The caller keeps a raw pointer, and the object is
        // freed when the manager is destroyed.
        objects_.emplace_back(object);
        return object;
    }
    // Pre-increments, so ids are never reused and never 0 within one manager.
    uint64_t nextId() { return ++lastId_; }

private:
    // Private, so managers are made only by Create and released only by Destroy.
    FbxManager() = default;
    std::vector<std::unique_ptr<FbxObject>> objects_;
    FbxIOSettings* ioSettings_ = nullptr;
    // Starting value of the counter; the first id handed out is one above it.
    uint64_t lastId_ = 1000000;
};

class FbxSystemUnit {
public:
    // Kept so callers can pass options; ConvertScene reads none of these flags.
    struct ConversionOptions {
        bool mConvertRrsNodes, mConvertLimits, mConvertClusters, mConvertLightIntensity, mConvertPhotometricLProperties,
            mConvertCameraClipPlanes;
    };
    // cm has a factor of 1 and m a factor of 100.
    static const FbxSystemUnit cm;
    static const FbxSystemUnit m;

    // Explicit, so a bare number is never turned into a unit by accident.
    explicit FbxSystemUnit(double centimetresPerUnit) : scale_(centimetresPerUnit) {}
    double GetScaleFactor() const { return scale_; }
    // Compares the factors as exact floating-point values.
    bool operator==(const FbxSystemUnit& other) const { return scale_ == other.scale_; }
    bool operator!=(const FbxSystemUnit& other) const { return !(*this == other); }
    // Declares the scene in this unit. Coordinates are not rescaled: scenes are
    // converted while empty, before any node exists.
    void ConvertScene(FbxScene* scene, const ConversionOptions& options) const;

private:
    double scale_;
};

class FbxGlobalSettings {
public:
    // Returned by value, so changes go through SetSystemUnit.
    FbxSystemUnit GetSystemUnit() const { return unit_; }
    void SetSystemUnit(const FbxSystemUnit& unit) { unit_ = unit; }
    void SetTimeMode(FbxTime::EMode mode) { timeMode_ = mode; }
    FbxTime::EMode GetTimeMode() const { return timeMode_; }

private:
    // A new scene starts in centimetres with the default time mode.
    FbxSystemUnit unit_ = FbxSystemUnit::cm;
    FbxTime::EMode timeMode_ = FbxTime::eDefaultMode;
};

// Base of scenes, so file operations can take any document.
class FbxDocument : public FbxObject {
protected:
    using FbxObject::FbxObject;
};

// One take (animation stack) as described in a file; a new take is selected by default.
class FbxTakeInfo {
public:
    std::string mName, mDescription, mImportName;
    bool mSelect = true;
};

class FbxScene : public FbxDocument {
public:
    // The scene is owned by the manager and gets its root node right away.
    static FbxScene* Create(FbxManager* manager, const char* name);
    // Never null for a scene made by Create.
    FbxNode* GetRootNode() const { return root_; }
    // Mutable access, used by FbxSystemUnit::ConvertScene to set the unit.
    FbxGlobalSettings& GetGlobalSettings() { return settings_; }
    const FbxGlobalSettings& GetGlobalSettings() const { return settings_; }

    // What is connected to one property of an object: source objects (textures on a
    // material colour, layers) and its animation curve node per layer.
    struct PropertyLinks {
        // Owner and property name together form the key. There is at most one record per pair,
        // because propertyLinks reuses any match.
        FbxObject* owner = nullptr;
        std::string property;
        std::vector<FbxObject*> sources;
        // One curve node per layer for this property.
        std::vector<std::pair<FbxAnimLayer*, FbxAnimCurveNode*>> curveNodes;
    };
    // Creates the record on first use.
    PropertyLinks& propertyLinks(FbxObject* owner, const std::string& property);
    // Returns null for a pair that was never linked, and never creates a record.
    const PropertyLinks* findPropertyLinks(const FbxObject* owner, const std::string& property) const;
    // Every record in creation order, for writing connections out.
    const std::vector<PropertyLinks>& allPropertyLinks() const { return propertyLinks_; }

    // Objects created in this scene, in creation order.
    const std::vector<FbxObject*>& objects() const { return objects_; }
    // Called by createInScene, which registers each new object once.
    void registerObject(FbxObject* object) { objects_.push_back(object); }
    // Used by FbxObject::Destroy.
    void forgetObject(FbxObject* object);
    template <typename T>
    std::vector<T*> objectsOf() const {
        // Filters by dynamic type in creation order, so objectsOf<FbxDeformer>() returns skins and
        // blend shapes mixed together.
        std::vector<T*> result;
        for (FbxObject* o : objects_) {
            if (T* t = dynamic_cast<T*>(o)) result.push_back(t);
        }
        return result;
    }

private:
    using FbxDocument::FbxDocument;
    // Set by Create; the root is also listed in objects_.
    FbxNode* root_ = nullptr;
    FbxGlobalSettings settings_;
    // Non-owning; the manager holds the objects themselves.
    std::vector<FbxObject*> objects_;
    // Searched in order, so the cost of each lookup grows with the number of linked properties.
    std::vector<PropertyLinks> propertyLinks_;
};

// Creates a scene object of type T registered with the scene and owned by its manager.
template <typename T>
T* createInScene(FbxScene* scene, const char* name) {
    // The object's manager is the scene's, so every scene object is freed with that manager.
    FbxManager* manager = scene->GetManager();
    // A null name becomes empty. The concrete type's constructor must be reachable from here,
    // which is why the types befriend this template.
    T* object = manager->adopt(new T(manager, scene, name ? name : ""));
    // Registered after adoption, so objects() lists it in creation order.
    scene->registerObject(object);
    return object;
}

class FbxNodeAttribute : public FbxObject {
public:
    // Only these attribute kinds are named; any other attribute reports eUnknown.
    enum EType { eUnknown = 0, eSkeleton = 3, eMesh = 4 };
    // Overridden by meshes and skeletons, while shapes keep eUnknown.
    virtual EType GetAttributeType() const { return eUnknown; }
    // The node that carries this attribute.
    FbxNode* GetNode(int index = 0) const { return index == 0 ? node_ : nullptr; }
    // Kept in step by FbxNode::SetNodeAttribute; calling it directly can make the node and the
    // attribute disagree.
    void setNode(FbxNode* node) { node_ = node; }

protected:
    using FbxObject::FbxObject;

private:
    // Null until a node takes this attribute.
    FbxNode* node_ = nullptr;
};

// The attribute that makes a node a joint of a skeleton.
class FbxSkeleton : public FbxNodeAttribute {
public:
    // Joint kinds; a new skeleton is a limb node.
    enum EType { eRoot = 0, eLimb = 1, eLimbNode = 2, eEffector = 3 };
    static FbxSkeleton* Create(FbxScene* scene, const char* name);
    FbxNodeAttribute::EType GetAttributeType() const override { return FbxNodeAttribute::eSkeleton; }
    void SetSkeletonType(EType type) { type_ = type; }
    EType GetSkeletonType() const { return type_; }

    // Joint display size, held as a plain double property.
    FbxPropertyDouble Size{this, "Size"};

private:
    // Lets createInScene reach the private inherited constructor.
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxNodeAttribute::FbxNodeAttribute;
    EType type_ = eLimbNode;
};

// Common base of surface materials; it names the properties that textures attach to.
class FbxSurfaceMaterial : public FbxObject {
public:
    // Names of the material properties that textures connect to.
    static const char* sDiffuse;    // "DiffuseColor": the colour every client shows
    static const char* sNormalMap;  // "NormalMap": a tangent-space normal map

protected:
    using FbxObject::FbxObject;
};

// A Phong material whose typed properties keep their values. Textures attach through the scene's
// property links, keyed by these names.
class FbxSurfacePhong : public FbxSurfaceMaterial {
public:
    static FbxSurfacePhong* Create(FbxScene* scene, const char* name);

    // Each name here is the key under which this property's value and connections are kept.
    FbxPropertyString ShadingModel{this, "ShadingModel"};
    FbxPropertyDouble3 Emissive{this, "EmissiveColor"};
    FbxPropertyDouble3 Ambient{this, "AmbientColor"};
    FbxPropertyDouble AmbientFactor{this, "AmbientFactor"};
    // Has the same name as sDiffuse, so a texture connected under DiffuseColor lands on this
    // property's links.
    FbxPropertyDouble3 Diffuse{this, "DiffuseColor"};
    FbxPropertyDouble DiffuseFactor{this, "DiffuseFactor"};
    FbxPropertyDouble TransparencyFactor{this, "TransparencyFactor"};
    FbxPropertyDouble Shininess{this, "ShininessExponent"};
    FbxPropertyDouble3 Specular{this, "SpecularColor"};
    FbxPropertyDouble SpecularFactor{this, "SpecularFactor"};
    // Carries only connections: a normal map texture; not written as a value.
    FbxProperty NormalMap{this, sNormalMap};

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxSurfaceMaterial::FbxSurfaceMaterial;
};

// Texture placement and use shared by file textures. The defaults are UV mapping, no swap, no
// offset, unit scale and no rotation.
class FbxTexture : public FbxObject {
public:
    enum ETextureUse { eStandard = 0 };
    // Only the null and UV mappings are named.
    enum EMappingType { eNull = 0, eUV = 6 };
    void SetTextureUse(ETextureUse use) { textureUse_ = use; }
    void SetMappingType(EMappingType type) { mappingType_ = type; }
    void SetSwapUV(bool swap) { swapUV_ = swap; }
    // UV offset of the texture.
    void SetTranslation(double u, double v) { translation_ = FbxVector2(u, v); }
    void SetScale(double u, double v) { scale_ = FbxVector2(u, v); }
    // Rotation on each axis.
    void SetRotation(double u, double v, double w) { rotation_ = FbxDouble3(u, v, w); }
    bool GetSwapUV() const { return swapUV_; }
    FbxVector2 translation() const { return translation_; }
    FbxVector2 scale() const { return scale_; }

protected:
    using FbxObject::FbxObject;

private:
    ETextureUse textureUse_ = eStandard;
    EMappingType mappingType_ = eUV;
    bool swapUV_ = false;
    FbxVector2 translation_{0, 0};
    FbxVector2 scale_{1, 1};
    FbxDouble3 rotation_{0, 0, 0};
};

// A texture read from an image file, optionally carrying the image bytes.
class FbxFileTexture : public FbxTexture {
public:
    enum EMaterialUse { eModelMaterial = 0 };
    static FbxFileTexture* Create(FbxScene* scene, const char* name);
    // A null path becomes an empty string.
    void SetFileName(const char* path) { fileName_ = path ? path : ""; }
    const char* GetFileName() const { return fileName_.c_str(); }
    void SetMaterialUse(EMaterialUse use) { materialUse_ = use; }
    // Image bytes embedded in the file (read back by the importer; written when embedding).
    const std::string& embeddedContent() const { return content_; }
    // Takes the bytes by value and moves them in, so a temporary can be passed without a second
    // copy.
    void setEmbeddedContent(std::string content) { content_ = std::move(content); }

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxTexture::FbxTexture;
    std::string fileName_;
    EMaterialUse materialUse_ = eModelMaterial;
    // Empty means no bytes are embedded.
    std::string content_;
};

// A scene graph node: one attribute, one parent, ordered children, material slots and local
// transform properties.
class FbxNode : public FbxObject {
public:
    // Shading modes by their fixed numbers; new nodes use hard shading.
    enum EShadingMode { eHardShading = 0, eWireFrame = 1, eFlatShading = 2, eLightShading = 3, eTextureShading = 4 };
    static FbxNode* Create(FbxScene* scene, const char* name);

    void SetNodeAttribute(FbxNodeAttribute* attribute);
    FbxNodeAttribute* GetNodeAttribute() const { return attribute_; }
    bool AddChild(FbxNode* child);
    int GetChildCount(bool recursive = false) const;
    FbxNode* GetChild(int index) const;
    FbxNode* GetParent() const { return parent_; }
    int AddMaterial(FbxSurfaceMaterial* material);
    int GetMaterialCount() const { return static_cast<int>(materials_.size()); }
    FbxSurfaceMaterial* GetMaterial(int index) const;
    void SetShadingMode(EShadingMode mode) { shadingMode_ = mode; }
    EShadingMode GetShadingMode() const { return shadingMode_; }

    // These property names make FbxProperty::GetCurveNode create three-channel curve nodes (X, Y,
    // Z).
    FbxPropertyDouble3 LclTranslation{this, "Lcl Translation"};
    FbxPropertyDouble3 LclRotation{this, "Lcl Rotation"};
    FbxPropertyDouble3 LclScaling{this, "Lcl Scaling"};

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    // Lets FbxScene set up its root node.
    friend class FbxScene;
    using FbxObject::FbxObject;
    FbxNodeAttribute* attribute_ = nullptr;
    // Set once by AddChild, so a node that has a parent cannot be added to another one.
    FbxNode* parent_ = nullptr;
    // Kept in the order added; GetChild indexes this list.
    std::vector<FbxNode*> children_;
    // Slot order matters, because material layer elements refer to slots by index.
    std::vector<FbxSurfaceMaterial*> materials_;
    EShadingMode shadingMode_ = eHardShading;
};

// A layer element: values mapped onto the geometry, directly or through an index array.
class FbxLayerElement {
public:
    // Mapping modes by fixed numbers. Mesh building checks eByPolygon for materials and
    // eByPolygonVertex for UVs.
    enum EMappingMode { eNone = 0, eByControlPoint = 1, eByPolygonVertex = 2, eByPolygon = 3, eByEdge = 4, eAllSame = 5 };
    enum EReferenceMode { eDirect = 0, eIndex = 1, eIndexToDirect = 2 };
    // Only eTextureDiffuse is accepted by FbxMesh::CreateElementUV.
    enum EType { eUnknown = 0, eNormal = 2, eMaterial = 3, eTextureDiffuse = 14 };

    virtual ~FbxLayerElement() = default;
    void SetMappingMode(EMappingMode mode) { mapping_ = mode; }
    void SetReferenceMode(EReferenceMode mode) { reference_ = mode; }
    EMappingMode GetMappingMode() const { return mapping_; }
    EReferenceMode GetReferenceMode() const { return reference_; }
    const char* GetName() const { return name_.c_str(); }
    void SetName(const std::string& name) { name_ = name; }

private:
    // A new element has no mapping and a direct reference, so polygon building adds no indices to
    // it until it is configured.
    EMappingMode mapping_ = eNone;
    EReferenceMode reference_ = eDirect;
    std::string name_;
};

// A growable value array, used for both the direct values and the indices.
template <typename T>
class FbxLayerElementArrayTemplate {
public:
    // Returns the new value's index, which is what index arrays refer to.
    int Add(const T& value) {
        values_.push_back(value);
        return static_cast<int>(values_.size()) - 1;
    }
    int GetCount() const { return static_cast<int>(values_.size()); }
    // Bounds-checked: an out-of-range index throws std::out_of_range.
    T GetAt(int index) const { return values_.at(static_cast<size_t>(index)); }
    void Clear() { values_.clear(); }
    const std::vector<T>& values() const { return values_; }

private:
    std::vector<T> values_;
};

// With eIndexToDirect, each mapped item holds an index into the direct array; with eDirect, the
// direct array is read in mapping order.
template <typename T>
class FbxLayerElementTemplate : public FbxLayerElement {
public:
    FbxLayerElementArrayTemplate<T>& GetDirectArray() { return direct_; }
    const FbxLayerElementArrayTemplate<T>& GetDirectArray() const { return direct_; }
    FbxLayerElementArrayTemplate<int>& GetIndexArray() { return index_; }
    const FbxLayerElementArrayTemplate<int>& GetIndexArray() const { return index_; }

private:
    FbxLayerElementArrayTemplate<T> direct_;
    FbxLayerElementArrayTemplate<int> index_;
};

using FbxGeometryElementNormal = FbxLayerElementTemplate<FbxVector4>;
using FbxGeometryElementUV = FbxLayerElementTemplate<FbxVector2>;
using FbxGeometryElementMaterial = FbxLayerElementTemplate<int>;

// Base of skins and blend shapes; a mesh keeps all its deformers in one list.
class FbxDeformer : public FbxObject {
public:
    enum EDeformerType { eUnknown = 0, eSkin = 1, eBlendShape = 3 };
    // Pure virtual, so every concrete deformer must report its kind.
    virtual EDeformerType GetDeformerType() const = 0;

protected:
    using FbxObject::FbxObject;
};

// Shared by meshes and shapes: a list of homogeneous control points.
class FbxGeometryBase : public FbxNodeAttribute {
public:
    void InitControlPoints(int count);
    int GetControlPointsCount() const { return static_cast<int>(points_.size()); }
    // Points into the vector, so the pointer becomes invalid when InitControlPoints or
    // SetControlPointAt resizes it.
    FbxVector4* GetControlPoints() { return points_.data(); }
    // Read-only view of the points.
    const std::vector<FbxVector4>& controlPoints() const { return points_; }
    void SetControlPointAt(const FbxVector4& point, int index);

protected:
    using FbxNodeAttribute::FbxNodeAttribute;
    std::vector<FbxVector4> points_;
};

// A blend-shape target: control points only, with no polygons; its attribute type stays eUnknown.
class FbxShape : public FbxGeometryBase {
public:
    static FbxShape* Create(FbxScene* scene, const char* name);

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxGeometryBase::FbxGeometryBase;
};

// A polygon mesh: control points, normal, UV and material layer elements, polygons as corner
// lists, and deformers.
class FbxMesh : public FbxGeometryBase {
public:
    static FbxMesh* Create(FbxScene* scene, const char* name);
    EType GetAttributeType() const override { return eMesh; }

    // Each call adds another element; index 0 is the first one created.
    FbxGeometryElementNormal* CreateElementNormal();
    FbxGeometryElementMaterial* CreateElementMaterial();
    FbxGeometryElementUV* CreateElementUV(const char* name, FbxLayerElement::EType type = FbxLayerElement::eTextureDiffuse);
    int GetElementNormalCount() const { return static_cast<int>(normals_.size()); }
    FbxGeometryElementNormal* GetElementNormal(int index = 0) const;
    int GetElementUVCount() const { return static_cast<int>(uvs_.size()); }
    FbxGeometryElementUV* GetElementUV(int index = 0) const;
    int GetElementMaterialCount() const { return static_cast<int>(materials_.size()); }
    FbxGeometryElementMaterial* GetElementMaterial(int index = 0) const;

    // Starts a new polygon at the current end of the corner list; only material is read.
    void BeginPolygon(int material = -1, int texture = -1, int group = -1, bool legacy = true);
    // Adds a corner; a UV index >= 0 is appended to the index array of every
    // index-to-direct UV set mapped by polygon vertex.
    void AddPolygon(int index, int textureUvIndex = -1);
    void EndPolygon();
    // Counts every begun polygon, including one still open.
    int GetPolygonCount() const { return static_cast<int>(polygonStarts_.size()); }
    int GetPolygonSize(int polygon) const;
    int GetPolygonVertex(int polygon, int corner) const;
    // The corners of all polygons joined together; GetPolygonSize splits them.
    const std::vector<int>& polygonVertices() const { return polygonVertices_; }

    int AddDeformer(FbxDeformer* deformer);
    // All deformers, whatever their type.
    int GetDeformerCount() const { return static_cast<int>(deformers_.size()); }
    // Counts only the deformers of the given type.
    int GetDeformerCount(FbxDeformer::EDeformerType type) const;
    FbxDeformer* GetDeformer(int index) const;
    FbxDeformer* GetDeformer(int index, FbxDeformer::EDeformerType type) const;

    // Empties geometry, polygons and layer elements; deformers are detached.
    void Reset();

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxGeometryBase::FbxGeometryBase;
    std::vector<std::unique_ptr<FbxGeometryElementNormal>> normals_;
    std::vector<std::unique_ptr<FbxGeometryElementUV>> uvs_;
    std::vector<std::unique_ptr<FbxGeometryElementMaterial>> materials_;
    // The control-point index of each corner, in polygon order.
    std::vector<int> polygonVertices_;
    // Offset of each polygon's first corner in polygonVertices_, in ascending order.
    std::vector<int> polygonStarts_;
    // True between BeginPolygon and EndPolygon; while it is false, AddPolygon does nothing.
    bool polygonOpen_ = false;
    // Not owned; the manager owns the deformers.
    std::vector<FbxDeformer*> deformers_;
};

// One blend-shape channel: ordered target shapes, each with the weight at which it is fully
// applied, plus the animatable DeformPercent.
class FbxBlendShapeChannel : public FbxObject {
public:
    static FbxBlendShapeChannel* Create(FbxScene* scene, const char* name);
    // The default of 100 is the weight at which the shape is fully applied.
    bool AddTargetShape(FbxShape* shape, double fullWeight = 100.0);
    int GetTargetShapeCount() const { return static_cast<int>(shapes_.size()); }
    FbxShape* GetTargetShape(int index) const;
    // Bounds-checked with at, so a bad index throws.
    double fullWeight(int index) const { return fullWeights_.at(static_cast<size_t>(index)); }

    // Animated through FbxProperty::GetCurve with a single channel named DeformPercent.
    FbxPropertyDouble DeformPercent{this, "DeformPercent"};

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxObject::FbxObject;
    std::vector<FbxShape*> shapes_;
    std::vector<double> fullWeights_;
};

// A blend-shape deformer holding its channels in the order they were added.
class FbxBlendShape : public FbxDeformer {
public:
    static FbxBlendShape* Create(FbxScene* scene, const char* name);
    EDeformerType GetDeformerType() const override { return eBlendShape; }
    bool AddBlendShapeChannel(FbxBlendShapeChannel* channel);
    int GetBlendShapeChannelCount() const { return static_cast<int>(channels_.size()); }
    FbxBlendShapeChannel* GetBlendShapeChannel(int index) const;

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxDeformer::FbxDeformer;
    std::vector<FbxBlendShapeChannel*> channels_;
};

// A skin cluster: the control-point indices and weights that one linked joint moves, plus the bind
// matrices.
class FbxCluster : public FbxObject {
public:
    static FbxCluster* Create(FbxScene* scene, const char* name);
    // Call this before writing through the raw pointers below; they cover exactly count entries.
    void SetControlPointIWCount(int count);
    int GetControlPointIndicesCount() const { return static_cast<int>(indices_.size()); }
    int* GetControlPointIndices() { return indices_.data(); }
    double* GetControlPointWeights() { return weights_.data(); }
    // The joint node whose motion drives the listed points; not owned.
    void SetLink(FbxNode* node) { link_ = node; }
    FbxNode* GetLink() const { return link_; }
    // The mesh's global transform and the linked joint's global transform at binding.
    void SetTransformMatrix(const FbxAMatrix& matrix) { transform_ = matrix; }
    // Copies into the caller's matrix and returns it, so the call can be used inside an
    // expression.
    FbxAMatrix& GetTransformMatrix(FbxAMatrix& matrix) const { return matrix = transform_; }
    void SetTransformLinkMatrix(const FbxAMatrix& matrix) { transformLink_ = matrix; }
    FbxAMatrix& GetTransformLinkMatrix(FbxAMatrix& matrix) const { return matrix = transformLink_; }

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxObject::FbxObject;
    std::vector<int> indices_;
    std::vector<double> weights_;
    FbxNode* link_ = nullptr;
    // Both start as the identity.
    FbxAMatrix transform_, transformLink_;
};

// A pose: global matrices of nodes; the bind pose gives every skinned node's matrix
// at binding.
class FbxPose : public FbxObject {
public:
    static FbxPose* Create(FbxScene* scene, const char* name);
    // A new pose is a bind pose until this is set to false.
    void SetIsBindPose(bool bindPose) { bindPose_ = bindPose; }
    bool IsBindPose() const { return bindPose_; }
    // Adds a node with its matrix; returns its index.
    int Add(FbxNode* node, const FbxAMatrix& matrix);
    int GetCount() const { return static_cast<int>(nodes_.size()); }
    FbxNode* GetNode(int index) const;
    const FbxAMatrix& GetMatrix(int index) const;

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxObject::FbxObject;
    bool bindPose_ = true;
    // Parallel to matrices_: index i pairs node i with matrix i.
    std::vector<FbxNode*> nodes_;
    std::vector<FbxAMatrix> matrices_;
};

// A skin deformer holding its clusters in the order they were added.
class FbxSkin : public FbxDeformer {
public:
    static FbxSkin* Create(FbxScene* scene, const char* name);
    EDeformerType GetDeformerType() const override { return eSkin; }
    bool AddCluster(FbxCluster* cluster);
    int GetClusterCount() const { return static_cast<int>(clusters_.size()); }
    FbxCluster* GetCluster(int index) const;

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxDeformer::FbxDeformer;
    std::vector<FbxCluster*> clusters_;
};

class FbxAnimCurveDef {
public:
    // Interpolation kinds by fixed numbers; keys made by KeyAdd are cubic.
    enum EInterpolationType { eInterpolationConstant = 2, eInterpolationLinear = 4, eInterpolationCubic = 8 };
    // Only the automatic tangent is named.
    enum ETangentMode { eTangentAuto = 256 };
};

class FbxAnimCurve : public FbxObject {
public:
    // One key: its time in ticks, a float value, and how to interpolate from it.
    struct Key {
        FbxTime time;
        float value;
        FbxAnimCurveDef::EInterpolationType interpolation;
        FbxAnimCurveDef::ETangentMode tangent;
    };
    static FbxAnimCurve* Create(FbxScene* scene, const char* name);
    // Kept for the usual bracketing pattern; both calls do nothing.
    void KeyModifyBegin() {}
    void KeyModifyEnd() {}
    // Adds a key at the time (or finds the one there) and returns its index; keys stay sorted.
    int KeyAdd(FbxTime time);
    // Replaces the key at index. The defaults match those of a key made by KeyAdd.
    void KeySet(int index, FbxTime time, float value,
                FbxAnimCurveDef::EInterpolationType interpolation = FbxAnimCurveDef::eInterpolationCubic,
                FbxAnimCurveDef::ETangentMode tangent = FbxAnimCurveDef::eTangentAuto);
    int KeyGetCount() const { return static_cast<int>(keys_.size()); }
    // Bounds-checked with at, so a bad index throws std::out_of_range.
    float KeyGetValue(int index) const { return keys_.at(static_cast<size_t>(index)).value; }
    FbxTime KeyGetTime(int index) const { return keys_.at(static_cast<size_t>(index)).time; }
    const std::vector<Key>& keys() const { return keys_; }

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxObject::FbxObject;
    // Sorted by tick, with at most one key per tick as long as only KeyAdd inserts keys.
    std::vector<Key> keys_;
};

// The animated channels of one property in one layer.
class FbxAnimCurveNode : public FbxObject {
public:
    // Returns false for a null curve or for a channel past the names given to bind.
    bool ConnectToChannel(FbxAnimCurve* curve, unsigned channel);
    // Null for a channel that has no curve yet.
    FbxAnimCurve* GetCurve(unsigned channel) const;
    unsigned GetChannelsCount() const { return static_cast<unsigned>(channelNames_.size()); }
    // Bounds-checked with at.
    const std::string& channelName(unsigned channel) const { return channelNames_.at(channel); }

    // The object and property name this node animates, both set by bind.
    FbxObject* target() const { return target_; }
    const std::string& targetProperty() const { return property_; }
    FbxAnimLayer* layer() const { return layer_; }
    void bind(FbxObject* target, const std::string& property, FbxAnimLayer* layer, std::vector<std::string> channels);

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxObject::FbxObject;
    FbxObject* target_ = nullptr;
    std::string property_;
    FbxAnimLayer* layer_ = nullptr;
    std::vector<std::string> channelNames_;
    // Sparse: only channels that have received a curve have an entry.
    std::map<unsigned, FbxAnimCurve*> curves_;
};

// An animation layer; each property's curve node for a layer is found through the scene's links.
class FbxAnimLayer : public FbxObject {
public:
    static FbxAnimLayer* Create(FbxScene* scene, const char* name);

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxObject::FbxObject;
};

// A take: its layers, each added at most once, in the order added.
class FbxAnimStack : public FbxObject {
public:
    static FbxAnimStack* Create(FbxScene* scene, const char* name);
    bool AddMember(FbxAnimLayer* layer);
    int GetMemberCount() const { return static_cast<int>(layers_.size()); }
    FbxAnimLayer* GetMember(int index) const;

private:
    template <typename T>
    friend T* createInScene(FbxScene*, const char*);
    using FbxObject::FbxObject;
    std::vector<FbxAnimLayer*> layers_;
};

// Writes a scene to a binary FBX file.
class FbxExporter : public FbxObject {
public:
    static FbxExporter* Create(FbxManager* manager, const char* name);
    // Checks that the path can be written. fileFormat 0 (and -1) is binary FBX.
    bool Initialize(const char* path, int fileFormat = -1, FbxIOSettings* settings = nullptr);
    bool SetFileExportVersion(const char* version, int renamingMode = 0);
    bool Export(FbxDocument* document);
    // Returns a reference, so the status can be read or changed after any call.
    FbxStatus& GetStatus() { return status_; }

private:
    using FbxObject::FbxObject;
    std::string path_;
    FbxIOSettings* settings_ = nullptr;
    std::string version_;
    FbxStatus status_;
};

// Reads a binary FBX file into a scene.
class FbxImporter : public FbxObject {
public:
    static FbxImporter* Create(FbxManager* manager, const char* name);
    bool Initialize(const char* path, int fileFormat = -1, FbxIOSettings* settings = nullptr);
    void GetFileVersion(int& major, int& minor, int& revision) const;
    bool IsFBX() const { return isFbx_; }
    // One stack for each take held in takes_.
    int GetAnimStackCount() const { return static_cast<int>(takes_.size()); }
    // The first take's name, or an empty string when there are no takes.
    std::string GetActiveAnimStackName() const { return takes_.empty() ? std::string() : takes_.front().mName; }
    FbxTakeInfo* GetTakeInfo(int index);
    bool Import(FbxDocument* document);
    FbxStatus& GetStatus() { return status_; }

private:
    using FbxObject::FbxObject;
    std::string bytes_;
    FbxIOSettings* settings_ = nullptr;
    int version_ = 0;
    bool isFbx_ = false;
    std::vector<FbxTakeInfo> takes_;
    FbxStatus status_;
};
