"""The form and the whole live path in headless Chromium."""
