"""Host-side control library for Tavric smart servo actuators."""
