// Filled in by the command layer.
