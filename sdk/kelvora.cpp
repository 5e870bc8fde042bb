// The shared library is assembled from the kv modules; this unit only gives the target a source.
