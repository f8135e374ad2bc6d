# The files of src/http that see Asio, without their ending. They form the `http` target; every
# other file of src/http belongs to `http_core`, so a new pure file lands there by default.
set(QUILLO_ASIO_FILES connection server event_loops)
