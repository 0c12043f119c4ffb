/*
 * Implements the scene layer's objects. Everything made through createInScene is owned by the
 * scene's manager and listed by the scene. Connections are kept in two places: each object's own
 * source list, and the scene's per-property link records, which hold property sources and one
 * animation curve node per layer. FbxProperty::GetCurveNode creates curve nodes on request, with
 * channels X, Y, Z for the three Lcl transform properties and one channel named after any other
 * property; GetCurve then creates one curve per channel. Meshes store polygons as a flat corner
 * list plus start offsets and fill material and UV index arrays while polygons are built, so those
 * layer elements must be created and configured first.
 */
#include "fbx/fbx_scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

// Scale factors are centimetres per unit, so the metre unit is 100, and unit equality compares
// these factors exactly.
const FbxSystemUnit FbxSystemUnit::cm(1.0);
const FbxSystemUnit FbxSystemUnit::m(100.0);
// These strings are the property names used as keys in the scene's link records. They match the
// names the Phong material gives its diffuse colour and normal map properties.
const char* FbxSurfaceMaterial::sDiffuse = "DiffuseColor";
const char* FbxSurfaceMaterial::sNormalMap = "NormalMap";

// Rounds to the nearest tick rather than truncating. For example, 1/30 s becomes 46186158000 / 30
// = 1539538600 ticks exactly, and 0.1 s becomes 4618615800.
void FbxTime::SetSecondDouble(double seconds) {
    ticks_ = static_cast<int64_t>(std::llround(seconds * static_cast<double>(kTicksPerSecond)));
}

// ---- objects -----------------------------------------------------------------

FbxObject::FbxObject(FbxManager* manager, FbxScene* scene, const std::string& name)
    : manager_(manager), scene_(scene), name_(name), id_(manager->nextId()) {}

// Ignores null and any object already connected, so each source appears once and the list keeps
// first-connection order.
void FbxObject::ConnectSrcObject(FbxObject* object) {
    if (object && std::find(sources_.begin(), sources_.end(), object) == sources_.end()) {
        sources_.push_back(object);
    }
}

// Out-of-range indexes, negative ones included, give null instead of throwing.
FbxObject* FbxObject::GetSrcObject(int index) const {
    return index >= 0 && index < GetSrcObjectCount() ? sources_[static_cast<size_t>(index)] : nullptr;
}

// Only removes the object from the scene's list; the manager still owns it and frees it later.
// Pointers held elsewhere keep pointing at live memory, but the object no longer shows up in
// objects() or objectsOf().
void FbxObject::Destroy(bool) {
    if (scene_) scene_->forgetObject(this);
}

// Curve nodes are keyed by owner, property name and layer in the scene's link record, so asking
// twice for the same layer returns the same node. Without an owner, a layer or a scene there is
// nothing to look up, and the result is null.
FbxAnimCurveNode* FbxProperty::GetCurveNode(FbxAnimLayer* layer, bool create) {
    if (!owner_ || !layer || !owner_->GetScene()) return nullptr;
    FbxScene::PropertyLinks& links = owner_->GetScene()->propertyLinks(owner_, name_);
    for (const auto& entry : links.curveNodes) {
        if (entry.first == layer) return entry.second;
    }
    // With create false no node is ever added, so lookups leave the scene unchanged.
    if (!create) return nullptr;
    // Transform properties get the short node names T, R and S with three channels X, Y and Z. Any
    // other property, such as DeformPercent, gets one channel carrying its own full name.
    std::string shortName = name_;
    std::vector<std::string> channels = {name_};
    if (name_ == "Lcl Translation") {
        shortName = "T";
        channels = {"X", "Y", "Z"};
    } else if (name_ == "Lcl Rotation") {
        shortName = "R";
        channels = {"X", "Y", "Z"};
    } else if (name_ == "Lcl Scaling") {
        shortName = "S";
        channels = {"X", "Y", "Z"};
    }
    FbxAnimCurveNode* node = createInScene<FbxAnimCurveNode>(owner_->GetScene(), shortName.c_str());
    node->bind(owner_, name_, layer, std::move(channels));
    // Recorded only after bind, so a later lookup in the same layer finds a fully set-up node.
    links.curveNodes.emplace_back(layer, node);
    return node;
}

// Builds a temporary handle on the same owner, so another property of that object can be addressed
// by name. The curve for a channel is made on first request and reused afterwards.
FbxAnimCurve* FbxProperty::GetCurve(FbxAnimLayer* layer, const char* propertyName, const char* component, bool create) {
    if (!owner_) return nullptr;
    FbxProperty named(owner_, propertyName ? propertyName : name_);
    FbxAnimCurveNode* node = named.GetCurveNode(layer, create);
    if (!node) return nullptr;
    // With no component, the wanted channel is the property's own name, which only single-channel
    // properties have. For Lcl Translation, Lcl Rotation or Lcl Scaling a component X, Y or Z must
    // be given; otherwise no channel matches and null is returned.
    const std::string wanted = component ? component : named.GetName();
    for (unsigned c = 0; c < node->GetChannelsCount(); ++c) {
        if (node->channelName(c) != wanted) continue;
        if (FbxAnimCurve* curve = node->GetCurve(c)) return curve;
        // An existing node whose channel has no curve yet yields null when create is false.
        if (!create) return nullptr;
        // The new curve is registered in the scene with an empty name and tied to channel c by its
        // index.
        FbxAnimCurve* curve = FbxAnimCurve::Create(owner_->GetScene(), "");
        node->ConnectToChannel(curve, c);
        return curve;
    }
    return nullptr;
}

// Same as naming this property with no component, so it suits single-channel properties such as
// DeformPercent.
FbxAnimCurve* FbxProperty::GetCurve(FbxAnimLayer* layer, bool create) {
    return GetCurve(layer, name_.c_str(), nullptr, create);
}

// Property sources live in the scene's link record, not in the owner's own source list. A repeat
// of the same object is dropped.
void FbxProperty::ConnectSrcObject(FbxObject* object) {
    if (!owner_ || !owner_->GetScene() || !object) return;
    auto& sources = owner_->GetScene()->propertyLinks(owner_, name_).sources;
    if (std::find(sources.begin(), sources.end(), object) == sources.end()) sources.push_back(object);
}

// Uses the non-creating lookup, so counting never adds an empty link record.
int FbxProperty::GetSrcObjectCount() const {
    if (!owner_ || !owner_->GetScene()) return 0;
    const FbxScene::PropertyLinks* links = owner_->GetScene()->findPropertyLinks(owner_, name_);
    return links ? static_cast<int>(links->sources.size()) : 0;
}

FbxObject* FbxProperty::GetSrcObject(int index) const {
    if (index < 0 || index >= GetSrcObjectCount()) return nullptr;
    // The range check above already proved the record exists, so this second lookup cannot return
    // null.
    return owner_->GetScene()->findPropertyLinks(owner_, name_)->sources[static_cast<size_t>(index)];
}

// The settings object belongs to the manager but to no scene, so it never appears in a scene's
// object list.
FbxIOSettings* FbxIOSettings::Create(FbxManager* manager, const char* name) {
    return manager->adopt(new FbxIOSettings(manager, nullptr, name ? name : ""));
}

// A path that was never set falls back to the caller's default, not to false.
bool FbxIOSettings::GetBoolProp(const char* path, bool defaultValue) const {
    const auto it = bools_.find(path);
    return it == bools_.end() ? defaultValue : it->second;
}

std::string FbxIOSettings::GetStringProp(const char* path, const std::string& defaultValue) const {
    const auto it = strings_.find(path);
    return it == strings_.end() ? defaultValue : it->second;
}

// The constructor is private, so this is the only way to get a manager. Destroy deletes it and,
// with it, every adopted object.
FbxManager* FbxManager::Create() { return new FbxManager(); }

void FbxManager::Destroy() { delete this; }

// Fixed values: the layer reports 7.4.0 whatever any scene holds.
void FbxManager::GetFileFormatVersion(int& major, int& minor, int& revision) {
    major = 7;
    minor = 4;
    revision = 0;
}

// Only the declared unit changes. The options are ignored and no coordinate is multiplied, so
// calling this after geometry exists leaves the values in the old unit.
void FbxSystemUnit::ConvertScene(FbxScene* scene, const ConversionOptions&) const {
    scene->GetGlobalSettings().SetSystemUnit(*this);
}

// The root is made through createInScene, so it is the first object registered in the scene and
// gets the next id after the scene's.
FbxScene* FbxScene::Create(FbxManager* manager, const char* name) {
    FbxScene* scene = manager->adopt(new FbxScene(manager, nullptr, name ? name : ""));
    scene->root_ = createInScene<FbxNode>(scene, "RootNode");
    return scene;
}

// Erases every occurrence of the pointer; an object that is not listed leaves the list unchanged.
void FbxScene::forgetObject(FbxObject* object) {
    objects_.erase(std::remove(objects_.begin(), objects_.end(), object), objects_.end());
}

// Searches all records in order and appends an empty record for a new owner and property pair. The
// reference returned points into a vector, so it should not be kept across a call that may append
// another record.
FbxScene::PropertyLinks& FbxScene::propertyLinks(FbxObject* owner, const std::string& property) {
    for (PropertyLinks& links : propertyLinks_) {
        if (links.owner == owner && links.property == property) return links;
    }
    propertyLinks_.push_back(PropertyLinks{owner, property, {}, {}});
    return propertyLinks_.back();
}

// Same search as propertyLinks but never appends, for const callers and for counting.
const FbxScene::PropertyLinks* FbxScene::findPropertyLinks(const FbxObject* owner, const std::string& property) const {
    for (const PropertyLinks& links : propertyLinks_) {
        if (links.owner == owner && links.property == property) return &links;
    }
    return nullptr;
}

FbxSurfacePhong* FbxSurfacePhong::Create(FbxScene* scene, const char* name) {
    return createInScene<FbxSurfacePhong>(scene, name);
}

FbxFileTexture* FbxFileTexture::Create(FbxScene* scene, const char* name) {
    return createInScene<FbxFileTexture>(scene, name);
}

// Scaling is set to one on each axis because FbxDouble3 defaults to zeros. Translation and
// rotation keep their zero defaults.
FbxNode* FbxNode::Create(FbxScene* scene, const char* name) {
    FbxNode* node = createInScene<FbxNode>(scene, name);
    node->LclScaling.Set(FbxDouble3(1, 1, 1));
    return node;
}

// Keeps the back link consistent: the old attribute is told it has no node before the new one is
// told it belongs to this node.
void FbxNode::SetNodeAttribute(FbxNodeAttribute* attribute) {
    if (attribute_) attribute_->setNode(nullptr);
    attribute_ = attribute;
    if (attribute_) attribute_->setNode(this);
}

// Refuses null, the node itself, and a node that already has a parent, returning false; so a node
// is attached at most once.
bool FbxNode::AddChild(FbxNode* child) {
    if (!child || child == this || child->parent_) return false;
    child->parent_ = this;
    children_.push_back(child);
    return true;
}

// Recursive counting adds every descendant. A root with two children, one of which has three
// children, gives 2 non-recursively and 5 recursively.
int FbxNode::GetChildCount(bool recursive) const {
    int count = static_cast<int>(children_.size());
    if (recursive) {
        for (const FbxNode* c : children_) count += c->GetChildCount(true);
    }
    return count;
}

FbxNode* FbxNode::GetChild(int index) const {
    return index >= 0 && index < static_cast<int>(children_.size()) ? children_[static_cast<size_t>(index)] : nullptr;
}

// The index returned is the material's slot, which material layer elements refer to. The material
// is also connected as a source of the node; repeats are dropped there, although the slot list
// keeps them.
int FbxNode::AddMaterial(FbxSurfaceMaterial* material) {
    if (!material) return -1;
    materials_.push_back(material);
    ConnectSrcObject(material);
    return static_cast<int>(materials_.size()) - 1;
}

FbxSurfaceMaterial* FbxNode::GetMaterial(int index) const {
    return index >= 0 && index < GetMaterialCount() ? materials_[static_cast<size_t>(index)] : nullptr;
}

// Negative counts are clamped to zero, and every point starts as (0, 0, 0, 1).
void FbxGeometryBase::InitControlPoints(int count) {
    points_.assign(static_cast<size_t>(std::max(count, 0)), FbxVector4(0, 0, 0, 1));
}

// Grows the array to fit the index, filling any gap with (0, 0, 0, 1). Negative indexes are
// ignored.
void FbxGeometryBase::SetControlPointAt(const FbxVector4& point, int index) {
    if (index < 0) return;
    if (static_cast<size_t>(index) >= points_.size()) points_.resize(static_cast<size_t>(index) + 1);
    points_[static_cast<size_t>(index)] = point;
}

FbxShape* FbxShape::Create(FbxScene* scene, const char* name) { return createInScene<FbxShape>(scene, name); }

FbxMesh* FbxMesh::Create(FbxScene* scene, const char* name) { return createInScene<FbxMesh>(scene, name); }

// The mesh owns its elements through unique_ptr, so returned pointers stay valid until Reset.
FbxGeometryElementNormal* FbxMesh::CreateElementNormal() {
    normals_.push_back(std::make_unique<FbxGeometryElementNormal>());
    return normals_.back().get();
}

FbxGeometryElementMaterial* FbxMesh::CreateElementMaterial() {
    materials_.push_back(std::make_unique<FbxGeometryElementMaterial>());
    return materials_.back().get();
}

// Only diffuse-texture UV sets are supported; any other type returns null and creates nothing.
FbxGeometryElementUV* FbxMesh::CreateElementUV(const char* name, FbxLayerElement::EType type) {
    if (type != FbxLayerElement::eTextureDiffuse) return nullptr;
    uvs_.push_back(std::make_unique<FbxGeometryElementUV>());
    uvs_.back()->SetName(name ? name : "");
    return uvs_.back().get();
}

FbxGeometryElementNormal* FbxMesh::GetElementNormal(int index) const {
    return index >= 0 && index < GetElementNormalCount() ? normals_[static_cast<size_t>(index)].get() : nullptr;
}

FbxGeometryElementUV* FbxMesh::GetElementUV(int index) const {
    return index >= 0 && index < GetElementUVCount() ? uvs_[static_cast<size_t>(index)].get() : nullptr;
}

FbxGeometryElementMaterial* FbxMesh::GetElementMaterial(int index) const {
    return index >= 0 && index < GetElementMaterialCount() ? materials_[static_cast<size_t>(index)].get() : nullptr;
}

// Of the four arguments, only material is read. Every material element mapped by polygon gets one
// index per polygon, with a negative material stored as 0. Such elements must therefore exist
// before the polygons are begun to hold one index per polygon.
void FbxMesh::BeginPolygon(int material, int, int, bool) {
    polygonStarts_.push_back(static_cast<int>(polygonVertices_.size()));
    polygonOpen_ = true;
    for (auto& element : materials_) {
        if (element->GetMappingMode() == FbxLayerElement::eByPolygon) {
            element->GetIndexArray().Add(material < 0 ? 0 : material);
        }
    }
}

// Corners added outside BeginPolygon/EndPolygon are dropped. A negative UV index leaves every UV
// index array untouched for that corner.
void FbxMesh::AddPolygon(int index, int textureUvIndex) {
    if (!polygonOpen_) return;
    polygonVertices_.push_back(index);
    if (textureUvIndex < 0) return;
    for (auto& element : uvs_) {
        if (element->GetMappingMode() == FbxLayerElement::eByPolygonVertex &&
            element->GetReferenceMode() == FbxLayerElement::eIndexToDirect) {
            element->GetIndexArray().Add(textureUvIndex);
        }
    }
}

// Closing only blocks further corners. The polygon's extent is fixed by the next start offset or
// by the end of the corner list.
void FbxMesh::EndPolygon() { polygonOpen_ = false; }

// A polygon runs from its start offset to the next polygon's start, or to the end of the corner
// list for the last one. For example, starts {0, 3} with 7 corners give sizes 3 and 4. An
// out-of-range polygon gives -1.
int FbxMesh::GetPolygonSize(int polygon) const {
    if (polygon < 0 || polygon >= GetPolygonCount()) return -1;
    const size_t p = static_cast<size_t>(polygon);
    const int end = p + 1 < polygonStarts_.size() ? polygonStarts_[p + 1] : static_cast<int>(polygonVertices_.size());
    return end - polygonStarts_[p];
}

// An invalid polygon has size -1, so every corner is rejected and -1 is returned.
int FbxMesh::GetPolygonVertex(int polygon, int corner) const {
    const int size = GetPolygonSize(polygon);
    if (corner < 0 || corner >= size) return -1;
    return polygonVertices_[static_cast<size_t>(polygonStarts_[static_cast<size_t>(polygon)] + corner)];
}

// Deformers of all types share one list, and the returned index is the position in it.
int FbxMesh::AddDeformer(FbxDeformer* deformer) {
    if (!deformer) return -1;
    deformers_.push_back(deformer);
    return static_cast<int>(deformers_.size()) - 1;
}

int FbxMesh::GetDeformerCount(FbxDeformer::EDeformerType type) const {
    return static_cast<int>(std::count_if(deformers_.begin(), deformers_.end(),
                                          [type](const FbxDeformer* d) { return d->GetDeformerType() == type; }));
}

// Indexes the whole list, whatever the deformer's type.
FbxDeformer* FbxMesh::GetDeformer(int index) const {
    return index >= 0 && index < GetDeformerCount() ? deformers_[static_cast<size_t>(index)] : nullptr;
}

// The index counts only deformers of the given type. With a skin followed by two blend shapes,
// index 1 of eBlendShape is the third deformer in the list.
FbxDeformer* FbxMesh::GetDeformer(int index, FbxDeformer::EDeformerType type) const {
    int seen = 0;
    for (FbxDeformer* d : deformers_) {
        if (d->GetDeformerType() == type && seen++ == index) return d;
    }
    return nullptr;
}

// Detached deformers stay owned by the manager. The layer elements are owned by the mesh, so
// element pointers handed out earlier become invalid here.
void FbxMesh::Reset() {
    points_.clear();
    normals_.clear();
    uvs_.clear();
    materials_.clear();
    polygonVertices_.clear();
    polygonStarts_.clear();
    polygonOpen_ = false;
    deformers_.clear();
}

FbxBlendShapeChannel* FbxBlendShapeChannel::Create(FbxScene* scene, const char* name) {
    return createInScene<FbxBlendShapeChannel>(scene, name);
}

// Shapes and full weights are kept in parallel lists, where index i of one matches index i of the
// other.
bool FbxBlendShapeChannel::AddTargetShape(FbxShape* shape, double fullWeight) {
    if (!shape) return false;
    shapes_.push_back(shape);
    fullWeights_.push_back(fullWeight);
    return true;
}

FbxShape* FbxBlendShapeChannel::GetTargetShape(int index) const {
    return index >= 0 && index < GetTargetShapeCount() ? shapes_[static_cast<size_t>(index)] : nullptr;
}

FbxBlendShape* FbxBlendShape::Create(FbxScene* scene, const char* name) {
    return createInScene<FbxBlendShape>(scene, name);
}

bool FbxBlendShape::AddBlendShapeChannel(FbxBlendShapeChannel* channel) {
    if (!channel) return false;
    channels_.push_back(channel);
    return true;
}

FbxBlendShapeChannel* FbxBlendShape::GetBlendShapeChannel(int index) const {
    return index >= 0 && index < GetBlendShapeChannelCount() ? channels_[static_cast<size_t>(index)] : nullptr;
}

FbxCluster* FbxCluster::Create(FbxScene* scene, const char* name) { return createInScene<FbxCluster>(scene, name); }

// Sizes both arrays to the count, zeroing every index and weight; negative counts give empty
// arrays. The caller then fills them through the raw pointers.
void FbxCluster::SetControlPointIWCount(int count) {
    indices_.assign(static_cast<size_t>(std::max(count, 0)), 0);
    weights_.assign(static_cast<size_t>(std::max(count, 0)), 0.0);
}

FbxSkin* FbxSkin::Create(FbxScene* scene, const char* name) { return createInScene<FbxSkin>(scene, name); }

bool FbxSkin::AddCluster(FbxCluster* cluster) {
    if (!cluster) return false;
    clusters_.push_back(cluster);
    return true;
}

FbxCluster* FbxSkin::GetCluster(int index) const {
    return index >= 0 && index < GetClusterCount() ? clusters_[static_cast<size_t>(index)] : nullptr;
}

FbxAnimCurve* FbxAnimCurve::Create(FbxScene* scene, const char* name) {
    return createInScene<FbxAnimCurve>(scene, name);
}

// Binary search keeps the keys sorted by tick. A key already at that exact tick is returned as it
// is. Otherwise a key with value 0, cubic interpolation and auto tangent is inserted and later
// keys shift: with keys at 0 s and 2 s, adding 1 s returns 1 and the 2 s key moves to index 2.
int FbxAnimCurve::KeyAdd(FbxTime time) {
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), time.Get(),
                                     [](const Key& k, int64_t t) { return k.time.Get() < t; });
    if (at != keys_.end() && at->time.Get() == time.Get()) return static_cast<int>(at - keys_.begin());
    const auto inserted = keys_.insert(
        at, Key{time, 0.0f, FbxAnimCurveDef::eInterpolationCubic, FbxAnimCurveDef::eTangentAuto});
    return static_cast<int>(inserted - keys_.begin());
}

// Replaces the whole key, its time included, without re-sorting, so the time passed should be the
// one used with KeyAdd. Out-of-range indexes are ignored.
void FbxAnimCurve::KeySet(int index, FbxTime time, float value, FbxAnimCurveDef::EInterpolationType interpolation,
                          FbxAnimCurveDef::ETangentMode tangent) {
    if (index < 0 || index >= KeyGetCount()) return;
    keys_[static_cast<size_t>(index)] = Key{time, value, interpolation, tangent};
}

// The channel is checked against the names set by bind. A curve already on that channel is
// replaced.
bool FbxAnimCurveNode::ConnectToChannel(FbxAnimCurve* curve, unsigned channel) {
    if (!curve || channel >= channelNames_.size()) return false;
    curves_[channel] = curve;
    return true;
}

FbxAnimCurve* FbxAnimCurveNode::GetCurve(unsigned channel) const {
    const auto it = curves_.find(channel);
    return it == curves_.end() ? nullptr : it->second;
}

// Called by FbxProperty::GetCurveNode right after creation. The channel names set here decide
// which components GetCurve can find.
void FbxAnimCurveNode::bind(FbxObject* target, const std::string& property, FbxAnimLayer* layer,
                            std::vector<std::string> channels) {
    target_ = target;
    property_ = property;
    layer_ = layer;
    channelNames_ = std::move(channels);
}

FbxAnimLayer* FbxAnimLayer::Create(FbxScene* scene, const char* name) {
    return createInScene<FbxAnimLayer>(scene, name);
}

FbxAnimStack* FbxAnimStack::Create(FbxScene* scene, const char* name) {
    return createInScene<FbxAnimStack>(scene, name);
}

// Refuses null and any layer already in the stack, so each layer appears once.
bool FbxAnimStack::AddMember(FbxAnimLayer* layer) {
    if (!layer || std::find(layers_.begin(), layers_.end(), layer) != layers_.end()) return false;
    layers_.push_back(layer);
    return true;
}

FbxAnimLayer* FbxAnimStack::GetMember(int index) const {
    return index >= 0 && index < GetMemberCount() ? layers_[static_cast<size_t>(index)] : nullptr;
}

// ---- skeletons, bind matrices and poses -----------------------------------------

FbxAMatrix::FbxAMatrix() { SetIdentity(); }

// Elements 0, 5, 10 and 15 form the diagonal in both row and column layouts, so this is the
// identity either way.
void FbxAMatrix::SetIdentity() {
    for (int i = 0; i < 16; ++i) m_[i] = i % 5 == 0 ? 1.0 : 0.0;
}

// Writes column 3 of rows 0 to 2, that is, elements 12, 13 and 14. The vector's fourth component
// is ignored.
void FbxAMatrix::SetT(const FbxVector4& translation) {
    for (int r = 0; r < 3; ++r) Set(r, 3, translation[r]);
}

FbxVector4 FbxAMatrix::GetT() const { return FbxVector4(Get(0, 3), Get(1, 3), Get(2, 3), 1.0); }

// Row-by-column product. Applied to a column vector, the right operand acts first: A * B maps a
// point through B, then through A.
FbxAMatrix FbxAMatrix::operator*(const FbxAMatrix& other) const {
    FbxAMatrix result;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += Get(r, k) * other.Get(k, c);
            result.Set(r, c, sum);
        }
    }
    return result;
}

// Treats the matrix as affine: row 3 is never read, and the result's row 3 stays 0 0 0 1. A
// singular 3 x 3 part returns the identity. For example, a pure translation by (5, 0, 0) has det 1
// and inverts to a translation by (-5, 0, 0).
FbxAMatrix FbxAMatrix::Inverse() const {
    // [A t; 0 1]^-1 = [A^-1, -A^-1 t; 0 1], A^-1 by the adjugate.
    const auto a = [this](int r, int c) { return Get(r, c); };
    const double det = a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
                       a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                       a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
    FbxAMatrix result;
    if (det == 0.0) return result;
    double inv[3][3];
    inv[0][0] = (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) / det;
    inv[0][1] = (a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2)) / det;
    inv[0][2] = (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) / det;
    inv[1][0] = (a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2)) / det;
    inv[1][1] = (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) / det;
    inv[1][2] = (a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)) / det;
    inv[2][0] = (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0)) / det;
    inv[2][1] = (a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1)) / det;
    inv[2][2] = (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) / det;
    // Each row of the result also takes its part of -A^-1 t as the translation component.
    for (int r = 0; r < 3; ++r) {
        double t = 0;
        for (int c = 0; c < 3; ++c) {
            result.Set(r, c, inv[r][c]);
            t -= inv[r][c] * a(c, 3);
        }
        result.Set(r, 3, t);
    }
    return result;
}

FbxSkeleton* FbxSkeleton::Create(FbxScene* scene, const char* name) { return createInScene<FbxSkeleton>(scene, name); }

FbxPose* FbxPose::Create(FbxScene* scene, const char* name) { return createInScene<FbxPose>(scene, name); }

// Nodes and matrices are stored in parallel, and the same node may be added more than once.
int FbxPose::Add(FbxNode* node, const FbxAMatrix& matrix) {
    nodes_.push_back(node);
    matrices_.push_back(matrix);
    return static_cast<int>(nodes_.size()) - 1;
}

FbxNode* FbxPose::GetNode(int index) const {
    return index >= 0 && index < GetCount() ? nodes_[static_cast<size_t>(index)] : nullptr;
}

// Out-of-range indexes get a shared static identity, so the returned reference is always usable.
const FbxAMatrix& FbxPose::GetMatrix(int index) const {
    static const FbxAMatrix identity;
    return index >= 0 && index < GetCount() ? matrices_[static_cast<size_t>(index)] : identity;
}
