"""The pytest suite, in folders by what the tests test."""
