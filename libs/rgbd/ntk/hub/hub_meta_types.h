#pragma once

// Qt meta-type declarations of the hub's value types, for signals that cross threads.

#include <ntk/hub/hub_updates.h>
#include <ntk/mesh/mesh.h>

#include <opencv2/core/mat.hpp>

#include <QMetaType>

Q_DECLARE_METATYPE(ntk::Mesh)
Q_DECLARE_METATYPE(ntk::hub::MeshConstPtr)
Q_DECLARE_METATYPE(cv::Mat1w)
