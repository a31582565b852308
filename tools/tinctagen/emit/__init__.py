"""The emitters, one module per output file. Each has PATH (relative to the output directory) and
emit(model) -> text. Adding an output file is adding its module to this list."""

from emit import (enums_h, export_h, fwd_h, interfaces_h, lists_h, methodids_h, records_h,
                  structimpl_cpp, tostring_cpp, tostring_h, umbrella_h, values_h)
from emit import (broker_cpp, broker_h, codecs_h, marshaller_cpp, marshallers_h, proxies_h, proxy_cpp,
                  stub_cpp, stubs_h)
from emit import testing_fakes_h

EMITTERS = [
    export_h,
    fwd_h,
    enums_h,
    lists_h,
    values_h,
    interfaces_h,
    tostring_h,
    umbrella_h,
    records_h,
    methodids_h,
    structimpl_cpp,
    tostring_cpp,
    marshallers_h,
    broker_h,
    codecs_h,
    proxies_h,
    stubs_h,
    marshaller_cpp,
    broker_cpp,
    proxy_cpp,
    stub_cpp,
    testing_fakes_h,
]
