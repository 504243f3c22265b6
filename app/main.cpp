// vistorg NODE: the door, on a virtual PC whose edges are this host's.
int main() { return 0; }
