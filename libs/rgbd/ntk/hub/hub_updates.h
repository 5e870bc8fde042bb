#pragma once

// The updates and commands that travel from publishers to the hub's thread: each update carries
// one named value, applies it to the hub's value tables and then delivers it to the outlets.

#include <ntk/mesh/mesh.h>
#include <ntk/thread/event_data.h>

#include <opencv2/core/mat.hpp>

#include <QImage>
#include <QString>
#include <QStringList>

namespace ntk {
namespace hub {

class Outlet;
class ValueTables;

using MeshConstPtr = Ptr<const Mesh>;

// One named value on its way to the hub.
class Update : public EventData
{
public:
    explicit Update(const QString& name) : m_name(name) {}
    ~Update() override;

    const QString& name() const { return m_name; }

    // Applies the value to the hub's tables (on the hub's thread).
    virtual void updateHub(ValueTables& tables) = 0;
    // Hands the applied value to one outlet (on the hub's thread, after updateHub).
    virtual void updateOutlet(Outlet& outlet) const = 0;
    // Whether a newer update of the same name may take this one's place while both wait for the
    // hub's thread. Appends may not: every appended line must arrive.
    virtual bool isReplaceable() const { return true; }

private:
    QString m_name;
};

class SetRealUpdate : public Update
{
public:
    SetRealUpdate(const QString& name, double value) : Update(name), m_value(value) {}
    void updateHub(ValueTables& tables) override;
    void updateOutlet(Outlet& outlet) const override;

private:
    double m_value;
};

class SetStringUpdate : public Update
{
public:
    SetStringUpdate(const QString& name, const QString& value) : Update(name), m_value(value) {}
    void updateHub(ValueTables& tables) override;
    void updateOutlet(Outlet& outlet) const override;

private:
    QString m_value;
};

// A change of a list of texts: the stored list is copied into the working list, changed, and
// stored again.
class StringsUpdate : public Update
{
public:
    using Update::Update;
    void updateHub(ValueTables& tables) override;
    void updateOutlet(Outlet& outlet) const override;

protected:
    virtual void changeList(QStringList& list) = 0;

private:
    QStringList m_list; // the working copy, delivered whole
};

class SetStringsUpdate : public StringsUpdate
{
public:
    SetStringsUpdate(const QString& name, const QStringList& list) : StringsUpdate(name), m_newList(list) {}

protected:
    void changeList(QStringList& list) override { list = m_newList; }

private:
    QStringList m_newList;
};

class AppendStringsUpdate : public StringsUpdate
{
public:
    AppendStringsUpdate(const QString& name, const QString& line) : StringsUpdate(name), m_line(line) {}
    bool isReplaceable() const override { return false; }

protected:
    void changeList(QStringList& list) override { list.append(m_line); }

private:
    QString m_line;
};

// A change of an image: the stored image is copied into the working image, changed, and stored
// again, so that a conversion can write into an image of the right size.
class ImageUpdate : public Update
{
public:
    using Update::Update;
    void updateHub(ValueTables& tables) override;
    void updateOutlet(Outlet& outlet) const override;

protected:
    virtual void changeImage(QImage& image) = 0;

private:
    QImage m_image;
};

// An OpenCV matrix shown as an opaque 32-bit RGB image: 8-bit grey, 32-bit float (stretched
// from its minimum to its maximum) or 8-bit BGR. Other element types leave the image as it was.
class SetMatrixImageUpdate : public ImageUpdate
{
public:
    // `matrix` is copied, so the publisher may reuse its buffer at once.
    SetMatrixImageUpdate(const QString& name, const cv::Mat& matrix) : ImageUpdate(name), m_matrix(matrix.clone()) {}

    // The conversion itself; `image` is reallocated only when its size or format differs.
    static void convert(const cv::Mat& matrix, QImage& image);

protected:
    void changeImage(QImage& image) override { convert(m_matrix, image); }

private:
    cv::Mat m_matrix;
};

class MeshUpdate : public Update
{
public:
    using Update::Update;
    void updateHub(ValueTables& tables) override;
    void updateOutlet(Outlet& outlet) const override;

protected:
    virtual void changeMesh(MeshConstPtr& mesh) = 0;

private:
    MeshConstPtr m_mesh;
};

class SetMeshUpdate : public MeshUpdate
{
public:
    // The mesh is copied at publication.
    SetMeshUpdate(const QString& name, const Mesh& mesh) : MeshUpdate(name), m_newMesh(new Mesh(mesh)) {}

protected:
    void changeMesh(MeshConstPtr& mesh) override { mesh = m_newMesh; }

private:
    MeshConstPtr m_newMesh;
};

// A command text for the outlets (the uplink's remote commands); never replaced by a later one.
class Command : public EventData
{
public:
    explicit Command(const QString& text) : m_text(text) {}
    ~Command() override;
    const QString& text() const { return m_text; }

private:
    QString m_text;
};

} // namespace hub
} // namespace ntk
