/*
 * Forwards registration, subscription and activation to the hub's single instance, naming the
 * outlet by its own pointer, so this class holds no state.
 */
#include "outlet.h"

#include "hub.h"

namespace ntk {
namespace hub {

Outlet::Outlet()
{
    Hub::instance()->registerOutlet(this);
}

Outlet::~Outlet()
{
    Hub::instance()->unregisterOutlet(this);
}

void Outlet::subscribe(const QString& name)
{
    Hub::instance()->subscribe(this, name);
}

void Outlet::unsubscribe(const QString& name)
{
    Hub::instance()->unsubscribe(this, name);
}

void Outlet::activate()
{
    Hub::instance()->activate(this);
}

void Outlet::deactivate()
{
    Hub::instance()->deactivate(this);
}

bool Outlet::isActive() const
{
    return Hub::instance()->isActive(this);
}

// Declines by default; an outlet that handles commands overrides this.
bool Outlet::runCommand(const QString&)
{
    return false;
}

} // namespace hub
} // namespace ntk
