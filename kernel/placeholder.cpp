// Removed once the model has sources of its own.
namespace ksim { int placeholder; }
