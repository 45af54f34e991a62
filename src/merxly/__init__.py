"""merxly: operations tool for cross-border e-commerce sellers (native core)."""
