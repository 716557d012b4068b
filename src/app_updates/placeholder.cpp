// app_updates
