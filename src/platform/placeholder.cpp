// gtk
