# Zelvorn minimal base image: the agents on a minimal Ubuntu.
#
# The build writes main.pkr.hcl beside this file: it declares
# output_directory and names the source instance after the image; the disk
# image is left in output_directory as "<image name>.<img_format>".
# Variables are set through the image entry's `override` mapping.

variable "img_format" {
  type    = string
  default = "raw"
}

variable "profile_version" {
  type    = string
  default = "latest"
}

variable "base_image_mirror" {
  type    = string
  default = "https://images.zelvorn.io"
}

variable "cpus" {
  type    = number
  default = 2
}

variable "memory" {
  type    = number
  default = 2048
}

variable "disk_size" {
  type    = string
  default = "10G"
}

variable "headless" {
  type    = bool
  default = true
}

variable "accelerator" {
  type    = string
  default = "kvm"
}

variable "ssh_password" {
  type      = string
  default   = "packer"
  sensitive = true
}

variable "ssh_timeout" {
  type    = string
  default = "30m"
}

locals {
  user_data = <<-EOT
    #cloud-config
    ssh_pwauth: true
    users:
      - name: ubuntu
        plain_text_passwd: ${var.ssh_password}
        lock_passwd: false
        sudo: ALL=(ALL) NOPASSWD:ALL
        shell: /bin/bash
  EOT
}

source "qemu" "zelvorn-base-minimal" {
  iso_url          = "${var.base_image_mirror}/zelvorn-base-minimal/${var.profile_version}/zelvorn-base-minimal.qcow2"
  iso_checksum     = "file:${var.base_image_mirror}/zelvorn-base-minimal/${var.profile_version}/SHA256SUMS"
  disk_image       = true
  disk_size        = var.disk_size
  format           = var.img_format
  output_directory = var.output_directory
  vm_name          = "${source.name}.${var.img_format}"
  accelerator      = var.accelerator
  cpus             = var.cpus
  memory           = var.memory
  headless         = var.headless
  net_device       = "virtio-net"
  disk_interface   = "virtio"
  cd_label         = "cidata"
  cd_content = {
    "meta-data" = ""
    "user-data" = local.user_data
  }
  communicator     = "ssh"
  ssh_username     = "ubuntu"
  ssh_password     = var.ssh_password
  ssh_timeout      = var.ssh_timeout
  shutdown_command = "sudo -S shutdown -P now"
}
