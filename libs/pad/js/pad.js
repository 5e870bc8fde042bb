// The framework's script library. Components import it as
//     import "../../js/pad.js" as Pad
// (relative to "qml/pad", so that it reloads from the source folder with the components). It is
// not a shared library script: free names (pad, debugging, tracing, Direction, Edge, Corner,
// Docking) resolve in the importing component's scope.

// The script Error constructor, reached without its name: a component of the module is called
// Error too.
var ScriptError = Object.getPrototypeOf(TypeError.prototype).constructor;

// --- definedness and defaults ----------------------------------------------------------------

function isUndefined(val) {
    return val === undefined || val === pad.Undefined || val === '';
}

function isDefined(val) {
    return !isUndefined(val);
}

function byDefault(def, val) {
    return isDefined(val) ? val : def;
}

// --- logging -----------------------------------------------------------------------------------


function output(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9) {
    var values = [a0];
    var rest = [a1, a2, a3, a4, a5, a6, a7, a8, a9];
    for (var i = 0; i < rest.length && isDefined(rest[i]); ++i)
        values.push(rest[i]);
    console.log.apply(console, values);
}

function join(sep, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9) {
    var rest = [a1, a2, a3, a4, a5, a6, a7, a8, a9];
    var text = a0;
    for (var i = 0; i < rest.length && isDefined(rest[i]); ++i)
        text = text + sep + rest[i];
    return text;
}

function debug(a0, a1, a2, a3, a4, a5, a6, a7, a8) {
    if (debugging)
        output("DEBUG:", a0, a1, a2, a3, a4, a5, a6, a7, a8);
}

function trace(type, name, what, a0, a1, a2) {
    if (tracing)
        output("TRACE:", type, "'" + name + "'", what, ":", a0, a1, a2);
}

function info(message, a0, a1, a2, a3, a4, a5, a6, a7) {
    output("INFO:", message, a0, a1, a2, a3, a4, a5, a6, a7);
}

function warning(message, a0, a1, a2, a3, a4, a5, a6, a7) {
    output("WARNING:", message, a0, a1, a2, a3, a4, a5, a6, a7);
}

function error(message, a0, a1, a2, a3, a4, a5, a6, a7) {
    output("ERROR:", message, a0, a1, a2, a3, a4, a5, a6, a7);
    var extra = isDefined(a0) ? join(' ', a0, a1, a2, a3, a4, a5, a6, a7) : '';
    throw new ScriptError(message + extra);
}

function assert(predicate, message) {
    if (!predicate)
        error(message);
}

// --- objects -----------------------------------------------------------------------------------

function indent(lvl) {
    var text = '';
    for (var i = 0; i < lvl; ++i)
        text += '    ';
    return text;
}

function numKeysOf(o) {
    var n = 0;
    for (var key in o)
        ++n;
    return n;
}

function isEmpty(o) {
    return o === null || o === undefined || numKeysOf(o) === 0;
}

function dump(o, lvl) {
    lvl = lvl === undefined ? 0 : lvl;
    if (o !== null && typeof o === 'object') {
        if (isEmpty(o))
            return '{}';
        var text = '{\n';
        for (var key in o)
            text += indent(lvl + 1) + key + ': ' + dump(o[key], lvl + 1) + '\n';
        return text + indent(lvl) + '}';
    }
    return o + ' (' + typeof o + ')';
}

// --- numbers and lists -------------------------------------------------------------------------

function accumulate(fun, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9) {
    var r = fun(a0, a1);
    var rest = [a2, a3, a4, a5, a6, a7, a8, a9];
    for (var i = 0; i < rest.length && isDefined(rest[i]); ++i)
        r = fun(r, rest[i]);
    return r;
}

function min(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9) {
    return accumulate(Math.min, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

function max(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9) {
    return accumulate(Math.max, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

function array_min(vals) {
    var r = vals[0];
    for (var i = 1; i < vals.length; ++i)
        r = Math.min(r, vals[i]);
    return r;
}

function array_max(vals) {
    var r = vals[0];
    for (var i = 1; i < vals.length; ++i)
        r = Math.max(r, vals[i]);
    return r;
}

function array_sum(vals) {
    var r = 0;
    for (var i = 0; i < vals.length; ++i)
        r += vals[i];
    return r;
}

function property_get(obj, a0, a1, a2, a3, a4) {
    var keys = [a0, a1, a2, a3, a4];
    var value = obj;
    for (var i = 0; i < keys.length && keys[i] !== undefined; ++i)
        value = value[keys[i]];
    return value;
}

function property_fold(fun, objs, a0, a1, a2, a3, a4) {
    var r = property_get(objs[0], a0, a1, a2, a3, a4);
    for (var i = 1; i < objs.length; ++i)
        r = fun(r, property_get(objs[i], a0, a1, a2, a3, a4));
    return r;
}

function property_min(objs, a0, a1, a2, a3, a4) {
    return property_fold(Math.min, objs, a0, a1, a2, a3, a4);
}

function property_max(objs, a0, a1, a2, a3, a4) {
    return property_fold(Math.max, objs, a0, a1, a2, a3, a4);
}

function property_sum(objs, a0, a1, a2, a3, a4) {
    return property_fold(function(a, b) { return a + b; }, objs, a0, a1, a2, a3, a4);
}

function clamp(val, min, max) {
    return val < min ? min : (val > max ? max : val);
}

function log10(val) {
    return Math.log(val) / Math.log(10);
}

function round(val, digits) {
    var f = Math.pow(10, digits);
    return Math.round(val * f) / f;
}

function sqr(val) {
    return val * val;
}

function incrementAndClamp(val, inc, max) {
    return Math.min(max, val + inc);
}

function decrementAndClamp(val, dec, min) {
    return Math.max(min, val - dec);
}

// --- directions --------------------------------------------------------------------------------

function invalidDirection(direction) {
    error('invalid direction:', direction);
}

function directionName(direction) {
    switch (direction) {
    case Direction.North: return "North";
    case Direction.South: return "South";
    case Direction.East: return "East";
    case Direction.West: return "West";
    }
    return invalidDirection(direction);
}

function directionAngle(direction) {
    switch (direction) {
    case Direction.North: return 0;
    case Direction.South: return Math.PI;
    case Direction.East: return -Math.PI / 2;
    case Direction.West: return Math.PI / 2;
    }
    return invalidDirection(direction);
}

function directionOrientation(direction) {
    switch (direction) {
    case Direction.North:
    case Direction.South: return Qt.Vertical;
    case Direction.East:
    case Direction.West: return Qt.Horizontal;
    }
    return invalidDirection(direction);
}

function isVerticalDirection(direction) {
    return directionOrientation(direction) === Qt.Vertical;
}

function isHorizontalDirection(direction) {
    return directionOrientation(direction) === Qt.Horizontal;
}

function directionListViewOrientation(direction) {
    return isVerticalDirection(direction) ? ListView.Vertical : ListView.Horizontal;
}

// --- edges -------------------------------------------------------------------------------------

function invalidEdge(edge) {
    error('invalid edge:', edge);
}

function edgeName(edge) {
    switch (edge) {
    case Edge.Top: return "Top";
    case Edge.Bottom: return "Bottom";
    case Edge.Left: return "Left";
    case Edge.Right: return "Right";
    }
    console.log("edgeName");
    return invalidEdge(edge);
}

function edgeOrientation(edge) {
    switch (edge) {
    case Edge.Top:
    case Edge.Bottom: return Qt.Vertical;
    case Edge.Left:
    case Edge.Right: return Qt.Horizontal;
    }
    console.log("edgeOrientation");
    return invalidEdge(edge);
}

function isVerticalEdge(edge) {
    return edgeOrientation(edge) === Qt.Vertical;
}

function isHorizontalEdge(edge) {
    return edgeOrientation(edge) === Qt.Horizontal;
}

function topEdgeAnchor(edge, item) { return edge === Edge.Bottom ? undefined : item.top; }
function bottomEdgeAnchor(edge, item) { return edge === Edge.Top ? undefined : item.bottom; }
function leftEdgeAnchor(edge, item) { return edge === Edge.Right ? undefined : item.left; }
function rightEdgeAnchor(edge, item) { return edge === Edge.Left ? undefined : item.right; }

function edgeWidth(edge, width, size) {
    return isVerticalEdge(edge) ? width : size;
}

function edgeHeight(edge, height, size) {
    return isHorizontalEdge(edge) ? height : size;
}

function topEdgeDockingAnchor(edge, docking, item, dock) {
    if (edge === Edge.Top)
        return docking === Docking.Over ? item.top : dock.bottom;
    return item.top;
}

function bottomEdgeDockingAnchor(edge, docking, item, dock) {
    if (edge === Edge.Bottom)
        return docking === Docking.Over ? item.bottom : dock.top;
    return item.bottom;
}

function leftEdgeDockingAnchor(edge, docking, item, dock) {
    if (edge === Edge.Left)
        return docking === Docking.Over ? item.left : dock.right;
    return item.left;
}

function rightEdgeDockingAnchor(edge, docking, item, dock) {
    if (edge === Edge.Right)
        return docking === Docking.Over ? item.right : dock.left;
    return item.right;
}

function edgeDockingWidth(edge, docking, width, size) {
    return isHorizontalEdge(edge) && docking === Docking.Aside ? width - size : width;
}

function edgeDockingHeight(edge, docking, height, size) {
    return isVerticalEdge(edge) && docking === Docking.Aside ? height - size : height;
}

// --- corners and docking -----------------------------------------------------------------------

function topCornerAnchor(corner, parent) {
    return corner === Corner.TopLeft || corner === Corner.TopRight ? parent.top : undefined;
}

function bottomCornerAnchor(corner, parent) {
    return corner === Corner.BottomLeft || corner === Corner.BottomRight ? parent.bottom : undefined;
}

function leftCornerAnchor(corner, parent) {
    return corner === Corner.TopLeft || corner === Corner.BottomLeft ? parent.left : undefined;
}

function rightCornerAnchor(corner, parent) {
    return corner === Corner.TopRight || corner === Corner.BottomRight ? parent.right : undefined;
}

function invalidDocking(docking) {
    console.log("Error: invalid docking: " + docking);
    return undefined;
}

function dockingName(docking) {
    switch (docking) {
    case Docking.Aside: return 'Aside';
    case Docking.Over: return 'Over';
    }
    return invalidDocking(docking);
}

// --- rectangles and item geometry --------------------------------------------------------------

function fit(item, x, y, width, height, margin) {
    margin = margin === undefined ? 0 : margin;
    item.x = x + margin;
    item.y = y + margin;
    item.width = width - 2 * margin;
    item.height = height - 2 * margin;
}

function fitTo(item, from, to, other, margin) {
    var p = from.mapToItem(to, other.x, other.y);
    fit(item, p.x, p.y, other.width, other.height, margin);
}

function rect(x, y, width, height) {
    return { x: x, y: y, width: width, height: height };
}

function emptyRect() {
    return rect(0, 0, 0, 0);
}

function itemRect(item) {
    return rect(item.x, item.y, item.width, item.height);
}

function setItemBounds(item, x, y, width, height) {
    item.x = x;
    item.y = y;
    item.width = width;
    item.height = height;
}

function setItemRect(item, r) {
    setItemBounds(item, r.x, r.y, r.width, r.height);
}
